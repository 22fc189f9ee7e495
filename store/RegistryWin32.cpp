// The real registry through ADVAPI32.
#include <windows.h>

#include "store/Registry.h"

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

class Win32Registry : public Registry {
 public:
  RegResult OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) override {
    HKEY opened;
    const RegResult result = FromStatus(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, Access(access) | kView, &opened));
    if (result == RegResult::Ok) key = reinterpret_cast<KeyHandle>(opened);
    return result;
  }

  RegResult CreateKey(const std::string& path, KeyHandle& key) override {
    // Only what a save uses, so that an administrator can delegate just
    // "Set Value" on the key rather than full control.
    HKEY created;
    const RegResult result = FromStatus(RegCreateKeyExA(
        HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
        KEY_QUERY_VALUE | KEY_SET_VALUE | kView, nullptr, &created, nullptr));
    if (result == RegResult::Ok) key = reinterpret_cast<KeyHandle>(created);
    return result;
  }

  RegResult QueryValueInfo(KeyHandle key, const std::string& name, ValueType& type,
                           std::uint32_t& size) override {
    DWORD rawType = 0;
    DWORD rawSize = 0;
    const RegResult result = FromStatus(
        RegQueryValueExA(Key(key), name.c_str(), nullptr, &rawType, nullptr, &rawSize));
    type = static_cast<ValueType>(rawType);
    size = rawSize;
    return result;
  }

  RegResult QueryValueData(KeyHandle key, const std::string& name, ValueType& type, char* data,
                           std::uint32_t& size) override {
    DWORD rawType = 0;
    DWORD rawSize = size;
    const RegResult result = FromStatus(RegQueryValueExA(
        Key(key), name.c_str(), nullptr, &rawType, reinterpret_cast<BYTE*>(data), &rawSize));
    type = static_cast<ValueType>(rawType);
    size = rawSize;
    return result;
  }

  RegResult SetValue(KeyHandle key, const std::string& name, ValueType type, const char* data,
                     std::uint32_t size) override {
    return FromStatus(RegSetValueExA(Key(key), name.c_str(), 0, static_cast<DWORD>(type),
                                     reinterpret_cast<const BYTE*>(data), size));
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
