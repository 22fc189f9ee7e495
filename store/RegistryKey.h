#pragma once

#include <string>

#include "store/Registry.h"

// One key of HKEY_LOCAL_MACHINE, open for the length of one store operation
// and closed when this object goes, on every path out of it.
class RegistryKey {
 public:
  explicit RegistryKey(Registry& registry) : registry_(registry) {}
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // `path` may start with a backslash, meaning the root key.
  bool OpenKeyReadOnly(const std::string& path);
  bool OpenKeyForWriting(const std::string& path);

  // An absent or empty value reads as empty text; the text ends at its first
  // NUL. Raises ERegistryException when the data cannot be read or the value
  // is not a string.
  std::string ReadString(const std::string& name);
  // Writes `text` and one NUL as REG_SZ. Raises ERegistryException on failure.
  void WriteString(const std::string& name, const std::string& text);

 private:
  void Close();

  Registry& registry_;
  KeyHandle key_ = 0;
  bool open_ = false;
};
