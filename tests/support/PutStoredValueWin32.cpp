// Sets the serial number's stored value to exactly the bytes given, as REG_SZ
// in the 64-bit view, for tests that need what neither `reg add` nor
// `reg import` can make: an odd byte count, no terminating NUL, a lone
// surrogate (both add a NUL; `reg import` drops an odd byte).
// Usage: put-stored-value HEX (for example 7b004100 for "{A" without a NUL).
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
  const std::string hex = argc > 1 ? argv[1] : "";
  if (hex.size() % 2 != 0) return 2;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MICROSOFT\\KIRV", 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    std::fputs("cannot create the key\n", stderr);
    return 1;
  }
  const LSTATUS set =
      RegSetValueExW(key, L"EncodedSerialNumber", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
  return set == ERROR_SUCCESS ? 0 : 1;
}
