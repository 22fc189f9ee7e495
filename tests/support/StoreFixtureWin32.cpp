#include <windows.h>

#include <vector>

#include "tests/support/StoreFixture.h"

namespace {

constexpr char kParent[] = "SOFTWARE\\MICROSOFT";
constexpr char kKey[] = "SOFTWARE\\MICROSOFT\\KIRV";
constexpr char kValue[] = "EncodedSerialNumber";
constexpr REGSAM kView = KEY_WOW64_64KEY;

void DeleteKey() {
  HKEY parent;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParent, 0, KEY_ALL_ACCESS | kView, &parent) ==
      ERROR_SUCCESS) {
    RegDeleteTreeA(parent, "KIRV");
    RegCloseKey(parent);
  }
}

}  // namespace

StoreFixture::StoreFixture() { DeleteKey(); }
StoreFixture::~StoreFixture() { DeleteKey(); }

void StoreFixture::PutValue(ValueType type, const std::string& bytes) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS | kView, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExA(key, kValue, 0, static_cast<DWORD>(type),
                 reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
}

bool StoreFixture::GetValue(ValueType& type, std::string& bytes) const {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | kView, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD rawType = 0;
  DWORD size = 0;
  bool found = RegQueryValueExA(key, kValue, nullptr, &rawType, nullptr, &size) == ERROR_SUCCESS;
  std::vector<char> data(size + 1);
  found = found && RegQueryValueExA(key, kValue, nullptr, &rawType,
                                    reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  type = static_cast<ValueType>(rawType);
  bytes.assign(data.data(), size);
  return found;
}

bool StoreFixture::KeyExists() const {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | kView, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

std::vector<std::pair<std::string, std::string>> StoreFixture::Environment() const { return {}; }
