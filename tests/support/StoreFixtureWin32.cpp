/*
 * Prepares and inspects the value in the machine's real registry. All fixtures share the one key,
 * so it is deleted from both views before and after each fixture's life, and two fixtures alive at
 * once would disturb each other. Values are written and read in the 32-bit view only, with string
 * types converted between UTF-8 and UTF-16.
 */
#include <windows.h>

#include <vector>

#include "platform/WideTextWin32.h"
#include "tests/support/StoreFixture.h"

namespace {

constexpr wchar_t kParent[] = L"SOFTWARE\\MICROSOFT";
constexpr wchar_t kKey[] = L"SOFTWARE\\MICROSOFT\\KIRV";
constexpr wchar_t kValue[] = L"EncodedSerialNumber";
// Where the program keeps the value; the other view is where earlier
// versions kept it, emptied too so that no test's value reaches the next.
constexpr REGSAM kView = KEY_WOW64_32KEY;
constexpr REGSAM kEarlierView = KEY_WOW64_64KEY;

bool IsString(ValueType type) { return type == ValueType::String || type == ValueType::ExpandString; }

// Opens the parent because RegDeleteTreeW removes the named subkey with everything below it. A
// parent that cannot be opened is skipped, and a key that is already gone does no harm.
void DeleteKey() {
  for (REGSAM view : {kView, kEarlierView}) {
    HKEY parent;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParent, 0, KEY_ALL_ACCESS | view, &parent) ==
        ERROR_SUCCESS) {
      RegDeleteTreeW(parent, L"KIRV");
      RegCloseKey(parent);
    }
  }
}

}  // namespace

StoreFixture::StoreFixture() { DeleteKey(); }
StoreFixture::~StoreFixture() { DeleteKey(); }

// A string value's bytes are its UTF-8 text, as on POSIX; the registry keeps
// it as UTF-16.
void StoreFixture::PutValue(ValueType type, const std::string& bytes) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS | kView, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  std::wstring wide;
  // Other types, and strings whose conversion returns false, are stored as the bytes given.
  const bool text = IsString(type) && Utf8ToWide(bytes, wide);
  // The size counts bytes and adds no terminating NUL: "{A" is stored as 4 bytes. A test that
  // wants a NUL must put it in the bytes.
  RegSetValueExW(key, kValue, 0, static_cast<DWORD>(type),
                 text ? reinterpret_cast<const BYTE*>(wide.data())
                      : reinterpret_cast<const BYTE*>(bytes.data()),
                 static_cast<DWORD>(text ? wide.size() * sizeof(wchar_t) : bytes.size()));
  RegCloseKey(key);
}

bool StoreFixture::GetValue(ValueType& type, std::string& bytes) const {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | kView, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD rawType = 0;
  DWORD size = 0;
  // The first query asks only for the size, the second fetches the data.
  bool found = RegQueryValueExW(key, kValue, nullptr, &rawType, nullptr, &size) == ERROR_SUCCESS;
  // The extra byte keeps the buffer non-empty for a value of size 0, since a null data pointer
  // would make the second query ask for the size only.
  std::vector<char> data(size + 1);
  found = found && RegQueryValueExW(key, kValue, nullptr, &rawType,
                                    reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  type = static_cast<ValueType>(rawType);
  bytes.assign(data.data(), size);
  std::string text;
  // Only a string with an even byte count can be whole UTF-16 units. An odd count, or a failed
  // conversion, leaves the raw bytes in place.
  if (found && IsString(type) && size % 2 == 0 &&
      WideToUtf8(std::wstring(reinterpret_cast<const wchar_t*>(data.data()), size / 2), text)) {
    bytes = text;
  }
  return found;
}

bool StoreFixture::KeyExists() const {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | kView, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// The registry is shared by the whole machine, so a run needs no variable to find this store.
std::vector<std::pair<std::string, std::string>> StoreFixture::Environment() const { return {}; }
