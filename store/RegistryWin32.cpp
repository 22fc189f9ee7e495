// The real registry through ADVAPI32's wide calls. The store's names and
// string values are UTF-8; the registry keeps them as UTF-16, and the ANSI
// calls would pass them through the system's code page, where a character
// it lacks becomes a look-alike: a fullwidth copy of a stored text would
// read as the text itself.
#include <windows.h>

#include <vector>

#include "platform/SystemErrorWin32.h"
#include "platform/WideTextWin32.h"
#include "store/Registry.h"

namespace {

// The programs that read the value are 32-bit, and a 32-bit program's
// HKLM\SOFTWARE is the 32-bit view (WOW6432Node on 64-bit Windows): every
// build keeps the value there. 32-bit Windows has one view and ignores both
// flags.
constexpr REGSAM kStoreView = KEY_WOW64_32KEY;
// Where earlier versions kept it: a number there is this machine's.
constexpr REGSAM kEarlierView = KEY_WOW64_64KEY;

// How often a value that grew between the size query and the data query is
// asked for again.
constexpr int kGrowingValueRetries = 8;

Status NotConvertible() {
  return Status::Of(Status::Kind::Failed, "the name is not valid UTF-8 text");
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

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The UTF-8 form of a string value's UTF-16 data, every code unit of it, so
// that the store sees a NUL and what follows it as the POSIX store would.
// An odd last byte is a code unit cut short: it reads with its missing high
// byte as zero, so a NUL cut in half (by a writer that counted one byte
// short) still ends the text, and any other stray byte stays in it, as the
// same bytes after the text do in the POSIX store.
// A lone surrogate has no UTF-8 form: it reads as U+FFFD, which no GUID
// text holds, so the value is rejected and replaced, never taken for another.
std::string StringData(const std::vector<BYTE>& raw) {
  std::wstring units((raw.size() + 1) / 2, L'\0');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    units[i / 2] = static_cast<wchar_t>(units[i / 2] | raw[i] << (i % 2 * 8));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    const bool pairs =
        high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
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

// Whether the open key lives in memory only. Windows tells it only by
// refusing a lasting subkey under it, so a probe subkey is asked for, through
// a new handle to this very key that may make one, and removed again if it
// was made.
bool IsVolatile(HKEY key, REGSAM view) {
  HKEY same = nullptr;
  if (RegOpenKeyExW(key, L"", 0, KEY_CREATE_SUB_KEY | view, &same) != ERROR_SUCCESS) {
    return false;  // no right to make subkeys: nothing says it is volatile
  }
  const std::wstring probe = L"serialno-volatility-probe-" + std::to_wstring(GetCurrentProcessId());
  HKEY made = nullptr;
  DWORD disposition = 0;
  const LSTATUS status = RegCreateKeyExW(same, probe.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_QUERY_VALUE | view, nullptr, &made, &disposition);
  if (status == ERROR_SUCCESS) {
    RegCloseKey(made);
    if (disposition == REG_CREATED_NEW_KEY) RegDeleteKeyExW(same, probe.c_str(), view, 0);
  }
  RegCloseKey(same);
  // Made, or refused for another reason: nothing says it is volatile.
  return status == ERROR_CHILD_MUST_BE_VOLATILE;
}

// One view of HKEY_LOCAL_MACHINE.
class Win32Registry : public Registry {
 public:
  Win32Registry(REGSAM view, const char* placeName, Win32Registry* earlier)
      : view_(view), placeName_(placeName), earlier_(earlier) {}

  Status OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) override {
    std::wstring wide;
    if (!Utf8ToWide(path, wide)) return NotConvertible();
    HKEY opened;
    const Status status = FromWin32Error(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, Access(access) | view_, &opened),
        Win32Call::KeyLookUp);
    if (status.ok()) key = reinterpret_cast<KeyHandle>(opened);
    return status;
  }

  Result<KeyLife> CreateKey(const std::string& path, KeyHandle& key) override {
    std::wstring wide;
    if (!Utf8ToWide(path, wide)) return NotConvertible();
    // Only what a save uses, so that an administrator can delegate just
    // "Set Value" on the key rather than full control.
    HKEY created;
    DWORD disposition = 0;
    const Status status = FromWin32Error(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | view_, nullptr, &created, &disposition),
        Win32Call::Other);
    if (!status.ok()) return status;
    key = reinterpret_cast<KeyHandle>(created);
    // A key someone made volatile keeps a value until the next restart only.
    // One made just now is made lasting.
    return disposition == REG_OPENED_EXISTING_KEY && IsVolatile(created, view_)
               ? KeyLife::Volatile
               : KeyLife::Lasting;
  }

  Status ReadValue(KeyHandle key, const std::string& name, std::uint32_t limit, ValueType& type,
                   std::string& data) override {
    std::wstring wide;
    if (!Utf8ToWide(name, wide)) return NotConvertible();
    // UTF-16 takes at most four bytes where UTF-8 takes one: past that, the
    // text is larger than `limit` whatever it holds.
    const DWORD rawLimit = 4 * limit + 4;
    DWORD rawType = 0;
    DWORD size = 0;
    Status status = FromWin32Error(
        RegQueryValueExW(Key(key), wide.c_str(), nullptr, &rawType, nullptr, &size),
        Win32Call::ValueLookUp);
    std::vector<BYTE> raw;
    for (int retry = 0; status.ok() && size <= rawLimit; ++retry) {
      raw.resize(size);
      DWORD got = size;
      const LSTATUS answer = RegQueryValueExW(Key(key), wide.c_str(), nullptr, &rawType,
                                              raw.data(), &got);
      // The value grew since its size was asked for: `got` is its new size.
      if (answer == ERROR_MORE_DATA && retry < kGrowingValueRetries) {
        size = got;
        continue;
      }
      status = FromWin32Error(answer, Win32Call::Other);
      raw.resize(got);
      break;
    }
    if (!status.ok()) return status;
    type = static_cast<ValueType>(rawType);
    if (raw.size() > rawLimit || size > rawLimit) return Status::Of(Status::Kind::TooLarge);
    data = IsStringType(rawType) ? StringData(raw) : std::string(raw.begin(), raw.end());
    if (data.size() > limit) return Status::Of(Status::Kind::TooLarge);
    return status;
  }

  Status SetValue(KeyHandle key, const std::string& name, ValueType type,
                  const std::string& data) override {
    std::wstring wideName;
    if (!Utf8ToWide(name, wideName)) return NotConvertible();
    if (!IsStringType(static_cast<DWORD>(type))) {
      return FromWin32Error(RegSetValueExW(Key(key), wideName.c_str(), 0, static_cast<DWORD>(type),
                                       reinterpret_cast<const BYTE*>(data.data()),
                                       static_cast<DWORD>(data.size())),
                        Win32Call::Other);
    }
    std::wstring text;
    if (!Utf8ToWide(data, text)) {
      return Status::Of(Status::Kind::Failed, "the text is not valid UTF-8");
    }
    return FromWin32Error(RegSetValueExW(Key(key), wideName.c_str(), 0, static_cast<DWORD>(type),
                                     reinterpret_cast<const BYTE*>(text.data()),
                                     static_cast<DWORD>(text.size() * sizeof(wchar_t))),
                      Win32Call::Other);
  }

  // Windows writes the key to disk before this returns; without it a new
  // value may sit in memory for a while after the run reported it.
  Status FlushKey(KeyHandle key) override {
    return FromWin32Error(RegFlushKey(Key(key)), Win32Call::Other);
  }

  void CloseKey(KeyHandle key) override { RegCloseKey(Key(key)); }

  KeyLife CheckLasting(KeyHandle key) override {
    return IsVolatile(Key(key), view_) ? KeyLife::Volatile : KeyLife::Lasting;
  }

  Registry* EarlierPlace() override { return earlier_; }
  std::string PlaceName() const override { return placeName_; }

 private:
  const REGSAM view_;
  const char* const placeName_;
  Win32Registry* const earlier_;
};

}  // namespace

Registry& SystemRegistry() {
  static Win32Registry earlier(kEarlierView, "the 64-bit registry view", nullptr);
  static Win32Registry registry(kStoreView, "", &earlier);
  return registry;
}
