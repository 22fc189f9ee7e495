// Sets the serial number's stored value to exactly the bytes given, as REG_SZ,
// for tests that need what neither `reg add` nor `reg import` can make: an
// odd byte count, no terminating NUL, a lone surrogate (both add a NUL;
// `reg import` drops an odd byte), a value under a volatile key.
// Usage: put-stored-value [--earlier-view] [--volatile] HEX (for example
// 7b004100 for "{A" without a NUL). The value goes to the 32-bit registry
// view, where the program keeps it, or with --earlier-view to the 64-bit
// one, where earlier versions kept it; with --volatile the key is made to
// live in memory only (it must not exist yet).
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
  REGSAM view = KEY_WOW64_32KEY;
  DWORD options = REG_OPTION_NON_VOLATILE;
  std::string hex;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--earlier-view") {
      view = KEY_WOW64_64KEY;
    } else if (argument == "--volatile") {
      options = REG_OPTION_VOLATILE;
    } else {
      hex = argument;
    }
  }
  if (hex.size() % 2 != 0) return 2;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  HKEY key;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MICROSOFT\\KIRV", 0, nullptr, options,
                      KEY_SET_VALUE | view, nullptr, &key, &disposition) != ERROR_SUCCESS) {
    std::fputs("cannot create the key\n", stderr);
    return 1;
  }
  if (options == REG_OPTION_VOLATILE && disposition != REG_CREATED_NEW_KEY) {
    std::fputs("the key exists already: it cannot be made volatile\n", stderr);
    RegCloseKey(key);
    return 1;
  }
  const LSTATUS set =
      RegSetValueExW(key, L"EncodedSerialNumber", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
  return set == ERROR_SUCCESS ? 0 : 1;
}
