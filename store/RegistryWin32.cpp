// The real registry through ADVAPI32's wide calls. The store's names and
// string values are UTF-8; the registry keeps them as UTF-16, and the ANSI
// calls would pass them through the system's code page, where a character
// it lacks becomes a look-alike: a fullwidth copy of a stored text would
// read as the text itself.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "serial/WideTextWin32.h"
#include "store/Registry.h"
#include "store/RegistryKey.h"

namespace {

// A 32-bit build would otherwise see the 32-bit view and give the machine a
// second serial number: every build uses the 64-bit one.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// The one place where a registry status becomes a result: only a missing key
// or value says anything about what is stored.
RegResult FromStatus(LSTATUS status) {
  switch (status) {
    case ERROR_SUCCESS:
      return RegResult::Ok;
    case ERROR_FILE_NOT_FOUND:
      return RegResult::NotFound;
    default:
      return RegResult::Failed;
  }
}

REGSAM Access(ReadAccess access) {
  switch (access) {
    case ReadAccess::Read:
      return KEY_READ;
    case ReadAccess::ReadControlEnumerateAndQuery:
      return READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
    case ReadAccess::QueryValue:
      break;
  }
  return KEY_QUERY_VALUE;
}

HKEY Key(KeyHandle key) { return reinterpret_cast<HKEY>(key); }

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The UTF-8 form of a string value's UTF-16 data, every code unit of it, so
// that the store sees a NUL and what follows it as the POSIX store would.
// An odd last byte is a code unit cut short: it reads with its missing high
// byte as zero, so a NUL cut in half (by a writer that counted one byte
// short) still ends the text, and any other stray byte stays in it, as the
// same bytes after the text do in the POSIX store.
// A lone surrogate has no UTF-8 form: it reads as U+FFFD, which no GUID
// text holds, so the value is rejected and replaced, never taken for another.
std::string Utf8Of(const std::vector<BYTE>& data) {
  std::wstring units((data.size() + 1) / 2, L'\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    units[i / 2] = static_cast<wchar_t>(units[i / 2] | data[i] << (i % 2 * 8));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    const bool pairs = high && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                       units[i + 1] <= 0xDFFF;
    if (pairs) {
      ++i;
    } else if (high || low) {
      units[i] = 0xFFFD;
    }
  }
  std::string text;
  WideToUtf8(units, text);  // cannot fail: every surrogate is paired now
  return text;
}

// A value as the store sees it: raw bytes, or UTF-8 for a string value.
// `limit` is the most bytes read; a larger value is only measured (a string
// value by the fewest UTF-8 bytes it can have, one for each code unit), so a
// value that is more than the store takes is never read into memory.
RegResult ReadValue(HKEY key, const std::wstring& name, DWORD limit, DWORD& type,
                    std::string& bytes, DWORD& size) {
  DWORD rawSize = 0;
  LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &rawSize);
  // The value may grow between the two queries: measure again.
  for (int attempt = 0; attempt < 3 && status == ERROR_SUCCESS; ++attempt) {
    if (rawSize > limit) {
      size = IsString(type) ? (rawSize + 1) / 2 : rawSize;
      return RegResult::Ok;
    }
    std::vector<BYTE> data(rawSize);
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &rawSize);
    if (status == ERROR_MORE_DATA) {
      status = ERROR_SUCCESS;
      continue;
    }
    if (status != ERROR_SUCCESS) break;
    data.resize(rawSize);
    bytes = IsString(type) ? Utf8Of(data) : std::string(data.begin(), data.end());
    size = static_cast<DWORD>(bytes.size());
    return RegResult::Ok;
  }
  return status == ERROR_SUCCESS ? RegResult::Failed : FromStatus(status);
}

class Win32Registry : public Registry {
 public:
  RegResult OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) override {
    std::wstring widePath;
    if (!Utf8ToWide(path, widePath)) return RegResult::Failed;
    HKEY opened;
    const RegResult result = FromStatus(RegOpenKeyExW(HKEY_LOCAL_MACHINE, widePath.c_str(), 0,
                                                      Access(access) | kView, &opened));
    if (result == RegResult::Ok) key = reinterpret_cast<KeyHandle>(opened);
    return result;
  }

  RegResult CreateKey(const std::string& path, KeyHandle& key) override {
    std::wstring widePath;
    if (!Utf8ToWide(path, widePath)) return RegResult::Failed;
    // Only what a save uses, so that an administrator can delegate just
    // "Set Value" on the key rather than full control.
    HKEY created;
    const RegResult result = FromStatus(RegCreateKeyExW(
        HKEY_LOCAL_MACHINE, widePath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
        KEY_QUERY_VALUE | KEY_SET_VALUE | kView, nullptr, &created, nullptr));
    if (result == RegResult::Ok) key = reinterpret_cast<KeyHandle>(created);
    return result;
  }

  // The size is that of the UTF-8 form for a string value, so the data query
  // that follows reads it into a buffer of that size.
  RegResult QueryValueInfo(KeyHandle key, const std::string& name, ValueType& type,
                           std::uint32_t& size) override {
    std::wstring wideName;
    if (!Utf8ToWide(name, wideName)) return RegResult::Failed;
    DWORD rawType = 0;
    DWORD rawSize = 0;
    std::string bytes;
    const RegResult result =
        ReadValue(Key(key), wideName, 2 * kMaxValueBytes, rawType, bytes, rawSize);
    type = static_cast<ValueType>(rawType);
    size = rawSize;
    return result;
  }

  RegResult QueryValueData(KeyHandle key, const std::string& name, ValueType& type, char* data,
                           std::uint32_t& size) override {
    std::wstring wideName;
    if (!Utf8ToWide(name, wideName)) return RegResult::Failed;
    DWORD rawType = 0;
    DWORD rawSize = 0;
    std::string bytes;
    // Every UTF-16 byte that this buffer could take in UTF-8, and no more.
    const DWORD limit = size > MAXDWORD / 2 ? MAXDWORD : 2 * size;
    const RegResult result = ReadValue(Key(key), wideName, limit, rawType, bytes, rawSize);
    if (result != RegResult::Ok) return result;
    // Like the registry, refuse a buffer too small for the data rather than cut it.
    if (bytes.size() != rawSize || rawSize > size) return RegResult::Failed;
    std::copy(bytes.begin(), bytes.end(), data);
    type = static_cast<ValueType>(rawType);
    size = rawSize;
    return result;
  }

  RegResult SetValue(KeyHandle key, const std::string& name, ValueType type, const char* data,
                     std::uint32_t size) override {
    std::wstring wideName;
    if (!Utf8ToWide(name, wideName)) return RegResult::Failed;
    const auto rawType = static_cast<DWORD>(type);
    if (!IsString(rawType)) {
      return FromStatus(RegSetValueExW(Key(key), wideName.c_str(), 0, rawType,
                                       reinterpret_cast<const BYTE*>(data), size));
    }
    // The text with its NUL, each character as one UTF-16 character.
    std::wstring wide;
    if (!Utf8ToWide(std::string(data, size), wide)) return RegResult::Failed;
    return FromStatus(RegSetValueExW(Key(key), wideName.c_str(), 0, rawType,
                                     reinterpret_cast<const BYTE*>(wide.data()),
                                     static_cast<DWORD>(wide.size() * sizeof(wchar_t))));
  }

  // Windows writes the key to disk before this returns; without it a new
  // value may sit in memory for a while after the run reported it.
  RegResult FlushKey(KeyHandle key) override { return FromStatus(RegFlushKey(Key(key))); }

  void CloseKey(KeyHandle key) override { RegCloseKey(Key(key)); }
};

}  // namespace

Registry& SystemRegistry() {
  static Win32Registry registry;
  return registry;
}
