// The real registry through ADVAPI32.
#include <windows.h>

#include "store/Registry.h"

namespace {

// A 32-bit build would otherwise see the 32-bit view and give the machine a
// second serial number: every build uses the 64-bit one.
constexpr REGSAM kView = KEY_WOW64_64KEY;

bool Succeeded(LSTATUS status) { return status == ERROR_SUCCESS; }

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
  bool OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) override {
    HKEY opened;
    if (!Succeeded(
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, Access(access) | kView, &opened))) {
      return false;
    }
    key = reinterpret_cast<KeyHandle>(opened);
    return true;
  }

  bool CreateKey(const std::string& path, KeyHandle& key) override {
    HKEY created;
    if (!Succeeded(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | kView, nullptr,
                                   &created, nullptr))) {
      return false;
    }
    key = reinterpret_cast<KeyHandle>(created);
    return true;
  }

  bool QueryValueInfo(KeyHandle key, const std::string& name, ValueType& type,
                      std::uint32_t& size) override {
    DWORD rawType = 0;
    DWORD rawSize = 0;
    if (!Succeeded(
            RegQueryValueExA(Key(key), name.c_str(), nullptr, &rawType, nullptr, &rawSize))) {
      return false;
    }
    type = static_cast<ValueType>(rawType);
    size = rawSize;
    return true;
  }

  bool QueryValueData(KeyHandle key, const std::string& name, ValueType& type, char* data,
                      std::uint32_t& size) override {
    DWORD rawType = 0;
    DWORD rawSize = size;
    if (!Succeeded(RegQueryValueExA(Key(key), name.c_str(), nullptr, &rawType,
                                    reinterpret_cast<BYTE*>(data), &rawSize))) {
      return false;
    }
    type = static_cast<ValueType>(rawType);
    size = rawSize;
    return true;
  }

  bool SetValue(KeyHandle key, const std::string& name, ValueType type, const char* data,
                std::uint32_t size) override {
    return Succeeded(RegSetValueExA(Key(key), name.c_str(), 0, static_cast<DWORD>(type),
                                    reinterpret_cast<const BYTE*>(data), size));
  }

  void CloseKey(KeyHandle key) override { RegCloseKey(Key(key)); }
};

}  // namespace

Registry& SystemRegistry() {
  static Win32Registry registry;
  return registry;
}
