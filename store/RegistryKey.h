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
  // read requests in turn: Ok when one of them opened the key, Absent when
  // the key is known to be absent, the last refusal otherwise.
  Status OpenKeyReadOnly(const std::string& path);
  // Opens the key to query and set values, creating it if it is missing.
  // Failed, with what failed and why, when it cannot be opened or lives in
  // memory only ("cannot create key SOFTWARE\MICROSOFT\KIRV: Read-only file
  // system", "key SOFTWARE\MICROSOFT\KIRV is volatile: ...").
  Status OpenKeyForWriting(const std::string& path);

  // An absent or empty value reads as empty text; the text ends at its first
  // NUL. Raises ERegistryReadError when the value cannot be read, and
  // ERegistryException when it is not a string or larger than kMaxValueBytes.
  std::string ReadString(const std::string& name);
  // Writes `text` and one NUL as REG_SZ and flushes the key. Raises
  // ERegistryException on failure.
  void WriteString(const std::string& name, const std::string& text);

  // Volatile when the open key lives in memory only, Lasting when nothing says so.
  KeyLife CheckLasting();

  // What failed of the last read-only open, and why: "cannot open key
  // SOFTWARE\MICROSOFT\KIRV: Access is denied.".
  std::string OpenFailure(const Status& status) const;
  // That the key, found volatile, would not keep a number.
  std::string NotLasting() const;

 private:
  void Close();
  // The key as messages name it, with the place when it is not the store's own.
  std::string Shown() const;

  Registry& registry_;
  std::string path_;  // relative to the root, for messages
  KeyHandle key_ = 0;
  bool open_ = false;
};

// The message for a value that could not be read.
std::string FailedToGetData(const std::string& name);
