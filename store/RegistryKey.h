#pragma once

#include <string>

#include "store/Registry.h"

// The most a stored value may hold. A serial number's stored text is 39
// bytes; anything larger is a bad value, and is never read into memory.
inline constexpr std::uint32_t kMaxValueBytes = 1024;

// One key of HKEY_LOCAL_MACHINE, open for the length of one store operation
// and closed when this object goes, on every path out of it.
class RegistryKey {
 public:
  explicit RegistryKey(Registry& registry) : registry_(registry) {}
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // `path` may start with a backslash, meaning the root key. Tries the three
  // read requests in turn: Ok when one of them opened the key, NotFound when
  // the key is known to be absent, Failed otherwise.
  RegResult OpenKeyReadOnly(const std::string& path);
  bool OpenKeyForWriting(const std::string& path);

  // An absent or empty value reads as empty text; the text ends at its first
  // NUL. Raises ERegistryReadError when the value cannot be read, and
  // ERegistryException when it is not a string or larger than kMaxValueBytes.
  std::string ReadString(const std::string& name);
  // Writes `text` and one NUL as REG_SZ and flushes the key. Raises
  // ERegistryException on failure.
  void WriteString(const std::string& name, const std::string& text);

 private:
  void Close();

  Registry& registry_;
  KeyHandle key_ = 0;
  bool open_ = false;
};

// The message for a value that could not be read.
std::string FailedToGetData(const std::string& name);
