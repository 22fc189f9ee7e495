// The Windows program against what an administrator's machine holds: a lock
// name that someone else took first, a key on which only reading and setting
// values was delegated, a volatile key, and the two registry views, of which
// the 32-bit one keeps the value and the 64-bit one may hold it from earlier
// versions.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "store/MachineLock.h"
#include "tests/support/Process.h"
#include "tests/support/StoreFixture.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr wchar_t kLockName[] = L"Global\\serialno-KIRV-EncodedSerialNumber";
const std::regex kSerialLine("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\r\n");

class StoreWin32Test : public ::testing::Test {
 protected:
  std::vector<ProcessResult> RunDozen() {
    std::vector<ProcessRun> runs;
    for (int i = 0; i < 12; ++i) {
      runs.push_back({{ProgramBesideTests("serialno"), "report" + std::to_string(i) + ".txt"},
                      folder.Path().string(),
                      store.Environment()});
    }
    return RunTogether(runs);
  }
  std::string Report(int i) const {
    return ReadFileBytes(folder / ("report" + std::to_string(i) + ".txt"));
  }

  StoreFixture store;
  TempFolder folder;
};

// Whatever sits under the lock's name, it may delay a first store but never
// split the number: no run keeps a number of its own without the lock.
TEST_F(StoreWin32Test, ASquattedLockNameNeverSplitsTheNumber) {
  // None is a run of this tool: each is told as what it is, never blamed on
  // another run.
  constexpr char kOtherKind[] =
      "serialno: cannot take the lock Global\\serialno-KIRV-EncodedSerialNumber: its name is "
      "held by an object of another kind than a mutex\r\n";
  const struct {
    const char* squatter;
    HANDLE (*take)();
    const char* told;
  } squatters[] = {
      {"an event", [] { return CreateEventW(nullptr, TRUE, FALSE, kLockName); }, kOtherKind},
      {"a semaphore", [] { return CreateSemaphoreW(nullptr, 1, 1, kLockName); }, kOtherKind},
      {"a file mapping",
       [] {
         return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                   kLockName);
       },
       kOtherKind},
      {"a mutex of this user's, held", [] { return CreateMutexW(nullptr, TRUE, kLockName); },
       "serialno: cannot take the lock Global\\serialno-KIRV-EncodedSerialNumber: its name is "
       "held by an object of another owner"},
  };
  for (const auto& s : squatters) {
    SCOPED_TRACE(s.squatter);
    HANDLE squat = s.take();
    ASSERT_NE(squat, nullptr);
    for (const ProcessResult& result : RunDozen()) {
      EXPECT_EQ(result.status, 1) << result.stderrText;
      EXPECT_NE(result.stderrText.find(s.told), std::string::npos) << result.stderrText;
      EXPECT_EQ(result.stderrText.find("Another run"), std::string::npos) << result.stderrText;
    }
    EXPECT_FALSE(store.KeyExists() && [&] {
      ValueType type;
      std::string bytes;
      return store.GetValue(type, bytes);
    }()) << "a run stored a number without the lock";
    CloseHandle(squat);

    // Once the name is free, the runs agree on one number again.
    const std::vector<ProcessResult> results = RunDozen();
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(results[i].status, 0) << results[i].stderrText;
      EXPECT_TRUE(std::regex_match(Report(i), kSerialLine)) << Report(i);
      EXPECT_EQ(Report(i), Report(0));
    }
    StoreFixture fresh;  // nothing stored for the next squatter
  }
}

// Sets the key's security to grant everyone only `rights`, as an
// administrator delegating "Set Value" would; restored by RestoreKey.
bool LimitKeyTo(const char* sddl) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\MICROSOFT\\KIRV", 0, nullptr, 0,
                      WRITE_DAC | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool set = ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1,
                                                                  &descriptor, nullptr) &&
             RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
  LocalFree(descriptor);
  RegCloseKey(key);
  return set;
}

TEST_F(StoreWin32Test, ADelegationOfSetValueIsEnough) {
  // KEY_READ, KEY_SET_VALUE, and DELETE and WRITE_DAC so that the test can clean up.
  ASSERT_TRUE(LimitKeyTo("D:P(A;;0x7001B;;;WD)"));
  HKEY probe;
  ASSERT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\MICROSOFT\\KIRV", 0,
                          KEY_ALL_ACCESS | KEY_WOW64_32KEY, &probe),
            ERROR_SUCCESS)
      << "the key's security is not enforced here: nothing is tested";

  const ProcessResult first = RunProcess({{ProgramBesideTests("serialno"), "report0.txt"},
                                          folder.Path().string(),
                                          store.Environment()});
  EXPECT_EQ(first.status, 0) << first.stderrText;
  ValueType type;
  std::string stored;
  ASSERT_TRUE(store.GetValue(type, stored));
  EXPECT_EQ(stored.size(), 39u);
  const ProcessResult later = RunProcess({{ProgramBesideTests("serialno"), "report1.txt"},
                                          folder.Path().string(),
                                          store.Environment()});
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(Report(1), Report(0));
}

}  // namespace

namespace {

// A key that lives in memory only keeps a number until the next restart:
// the run says so and keeps no number there, and leaves the key, someone
// else's, as it found it, the volatility probe included.
TEST_F(StoreWin32Test, AVolatileKeyIsANumberNotKept) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MICROSOFT\\KIRV", 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  HKEY child;
  const LSTATUS probe = RegCreateKeyExW(key, L"lasting", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &child, nullptr);
  ASSERT_EQ(probe, ERROR_CHILD_MUST_BE_VOLATILE) << "volatile keys are not told here";

  const ProcessResult result = RunProcess(
      {{ProgramBesideTests("serialno"), "report.txt"}, folder.Path().string(), store.Environment()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.stderrText,
            "Generate Serial Number Error.\r\nSee the output file 'report.txt' for more "
            "details.\r\n\r\nserialno: key SOFTWARE\\MICROSOFT\\KIRV is volatile: a serial number "
            "stored under it would not survive a restart\r\n");
  EXPECT_TRUE(std::regex_match(ReadFileBytes(folder / "report.txt"), kSerialLine));
  ValueType type;
  std::string bytes;
  EXPECT_FALSE(store.GetValue(type, bytes)) << "a number was stored where it will not last";
  DWORD subkeys = 1;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS)
      << "the key was removed";
  EXPECT_EQ(subkeys, 0u) << "the probe left a key behind";
  RegCloseKey(key);

  // Under a lasting key that holds a bad value, the probe leaves nothing
  // behind either.
  StoreFixture{};  // removes the volatile key
  store.PutValue(ValueType::Dword, std::string("\1\0\0\0", 4));
  ASSERT_EQ(RunProcess({{ProgramBesideTests("serialno"), "report.txt"}, folder.Path().string(),
                        store.Environment()})
                .status,
            2)
      << "a bad value is replaced over an existing key";
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MICROSOFT\\KIRV", 0,
                          KEY_READ | KEY_WOW64_32KEY, &key),
            ERROR_SUCCESS);
  subkeys = 1;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  EXPECT_EQ(subkeys, 0u) << "the probe left a key behind";
}

}  // namespace

namespace {

// A serial number and its stored text, worked out by hand from the shipped
// constants.
constexpr char kPinnedStoredText[] = "{4E8EF48F-B7E7-FC1B-4B43-9150C8B0904B}";
constexpr char kPinnedReport[] = "SerialNo = 12345678-9ABC-DEF0-4B22-33445566774B\r\n";
constexpr char kOtherStoredText[] = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
constexpr wchar_t kKeyPath[] = L"SOFTWARE\\MICROSOFT\\KIRV";
constexpr wchar_t kValueName[] = L"EncodedSerialNumber";

// What one view holds at the store's key.
struct ViewValue {
  bool present = false;
  DWORD type = REG_NONE;
  std::wstring data;  // as stored, NULs included
  bool operator==(const ViewValue&) const = default;
};

ViewValue Absent() { return {}; }
ViewValue Text(const char* text) {
  return {true, REG_SZ, std::wstring(text, text + std::strlen(text)) + L'\0'};
}
ViewValue Number() { return {true, REG_DWORD, std::wstring(2, L'\0')}; }

void PutInView(REGSAM view, const ViewValue& value) {
  if (!value.present) return;
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | view, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, kValueName, 0, value.type, reinterpret_cast<const BYTE*>(value.data.data()),
                 static_cast<DWORD>(value.data.size() * sizeof(wchar_t)));
  RegCloseKey(key);
}

ViewValue InView(REGSAM view) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_QUERY_VALUE | view, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  ViewValue value;
  std::vector<BYTE> data(4096);
  DWORD size = static_cast<DWORD>(data.size());
  value.present =
      RegQueryValueExW(key, kValueName, nullptr, &value.type, data.data(), &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (!value.present) return {};
  value.data.assign(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
  return value;
}

DWORD Subkeys(REGSAM view) {
  HKEY key;
  DWORD subkeys = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ | view, &key) == ERROR_SUCCESS) {
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
  }
  return subkeys;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Each row, from the store's view (32-bit) and the earlier one (64-bit) as
// given: the status, the report, and what each view holds after.
TEST_F(StoreWin32Test, TheValueIsKeptInTheThirtyTwoBitView) {
  enum class Report { Pinned, NewNumber, ErrorLine };
  enum class Store { Unchanged, Pinned, NewNumber };
  const struct {
    const char* situation;
    ViewValue store, earlier;
    int status;
    Report report;
    Store storeAfter;
  } rows[] = {
      {"a first run", Absent(), Absent(), 0, Report::NewNumber, Store::NewNumber},
      {"a number in the store's view", Text(kPinnedStoredText), Absent(), 0, Report::Pinned,
       Store::Unchanged},
      {"a number only where earlier versions kept it", Absent(), Text(kPinnedStoredText), 0,
       Report::Pinned, Store::Pinned},
      {"an empty value in the store's view", Text(""), Text(kPinnedStoredText), 0, Report::Pinned,
       Store::Pinned},
      {"a different number in each view", Text(kPinnedStoredText), Text(kOtherStoredText), 0,
       Report::Pinned, Store::Unchanged},
      {"a number of the wrong type where earlier versions kept it", Absent(), Number(), 0,
       Report::NewNumber, Store::NewNumber},
      {"no GUID text where earlier versions kept it", Absent(), Text("Microsoft.XMLHTTP"), 0,
       Report::NewNumber, Store::NewNumber},
      // Only a store's view known to hold nothing sends the run to the other.
      {"a bad value in the store's view", Number(), Text(kPinnedStoredText), 2, Report::ErrorLine,
       Store::NewNumber},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    StoreFixture fresh;
    PutInView(KEY_WOW64_32KEY, row.store);
    PutInView(KEY_WOW64_64KEY, row.earlier);

    const ProcessResult result = RunProcess(
        {{ProgramBesideTests("serialno"), "report.txt"}, folder.Path().string(), {}});
    EXPECT_EQ(result.status, row.status) << result.stderrText;
    const std::string report = ReadFileBytes(folder / "report.txt");
    switch (row.report) {
      case Report::Pinned:
        EXPECT_EQ(report, kPinnedReport);
        break;
      case Report::NewNumber:
        EXPECT_TRUE(std::regex_match(report, kSerialLine)) << report;
        EXPECT_NE(report, kPinnedReport);
        break;
      case Report::ErrorLine:
        EXPECT_EQ(report.rfind("Generate Serial Number Error > ", 0), 0u) << report;
        break;
    }
    const ViewValue stored = InView(KEY_WOW64_32KEY);
    switch (row.storeAfter) {
      case Store::Unchanged:
        EXPECT_TRUE(stored == row.store) << Narrow(stored.data);
        break;
      case Store::Pinned:
        EXPECT_TRUE(stored == Text(kPinnedStoredText)) << Narrow(stored.data);
        break;
      case Store::NewNumber:
        EXPECT_EQ(stored.type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(stored.data.size(), 39u);
        EXPECT_FALSE(stored == Text(kPinnedStoredText));
        break;
    }
    EXPECT_TRUE(InView(KEY_WOW64_64KEY) == row.earlier) << "the earlier view was rewritten";

    // The next run finds the number in the store's view, and reports it as the first did.
    const ProcessResult next = RunProcess(
        {{ProgramBesideTests("serialno"), "next.txt"}, folder.Path().string(), {}});
    EXPECT_EQ(next.status, 0) << next.stderrText;
    if (row.report != Report::ErrorLine) {
      EXPECT_EQ(ReadFileBytes(folder / "next.txt"), report);
    }
    EXPECT_TRUE(InView(KEY_WOW64_32KEY) == stored || row.storeAfter == Store::Unchanged);
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      EXPECT_EQ(Subkeys(view), 0u) << "a volatility probe was left behind";
    }
  }
}

// Sets the security of the store's key in one view; false when it cannot.
bool SetKeySecurity(REGSAM view, const char* sddl) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, WRITE_DAC | view, &key) != ERROR_SUCCESS) {
    return false;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool set = ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1,
                                                                        &descriptor, nullptr) &&
                   RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
  LocalFree(descriptor);
  RegCloseKey(key);
  return set;
}

// Where the store's view holds nothing, a value where earlier versions kept
// it that cannot be read may be the machine's number: nothing is made and
// nothing stored, as with a store that cannot be read.
TEST_F(StoreWin32Test, AnUnreadableEarlierValueIsLeftAndNoNumberMade) {
  PutInView(KEY_WOW64_64KEY, Text(kPinnedStoredText));
  // Only what the test needs to put it back.
  ASSERT_TRUE(SetKeySecurity(KEY_WOW64_64KEY, "D:P(A;;0x60000;;;WD)"));
  HKEY probe;
  const LSTATUS opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &probe);
  if (opened == ERROR_SUCCESS) RegCloseKey(probe);

  const ProcessResult result = RunProcess(
      {{ProgramBesideTests("serialno"), "report.txt"}, folder.Path().string(), {}});
  ASSERT_TRUE(SetKeySecurity(KEY_WOW64_64KEY, "D:P(A;;GA;;;WD)"));
  ASSERT_NE(opened, ERROR_SUCCESS) << "the key's security is not enforced here: nothing is tested";

  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.stderrText,
            "Generate Serial Number Error.\r\nSee the output file 'report.txt' for more "
            "details.\r\n\r\nWrite output file 'report.txt' Error\r\n\r\nserialno: cannot open key "
            "SOFTWARE\\MICROSOFT\\KIRV in the 64-bit registry view: Access denied.\r\n");
  EXPECT_EQ(ReadFileBytes(folder / "report.txt"),
            "Generate Serial Number Error > Failed to get data for 'EncodedSerialNumber'\r\n");
  EXPECT_FALSE(store.KeyExists()) << "the store's view was written";
  EXPECT_TRUE(InView(KEY_WOW64_64KEY) == Text(kPinnedStoredText));
}

// A number under a key that lives in memory only is gone after a restart:
// the run reports it, says it is not kept, and rewrites nothing.
TEST_F(StoreWin32Test, AVolatileKeyHoldingANumberIsReportedAsNotKept) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const ViewValue pinned = Text(kPinnedStoredText);
  RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pinned.data.data()),
                 static_cast<DWORD>(pinned.data.size() * sizeof(wchar_t)));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ProcessResult result = RunProcess(
        {{ProgramBesideTests("serialno"), "report.txt"}, folder.Path().string(), {}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.stderrText,
              "Generate Serial Number Error.\r\nSee the output file 'report.txt' for more "
              "details.\r\n\r\nserialno: key SOFTWARE\\MICROSOFT\\KIRV is volatile: a serial "
              "number stored under it would not survive a restart\r\n");
    EXPECT_EQ(ReadFileBytes(folder / "report.txt"), kPinnedReport);
    EXPECT_TRUE(InView(KEY_WOW64_32KEY) == pinned);
  }
  DWORD subkeys = 1;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  EXPECT_EQ(subkeys, 0u) << "the probe left a key behind";
}

// A number found only in the 64-bit view that this run cannot copy where
// 32-bit programs look, or one that will not last there: reported, told as
// not kept and why, and both views left as they were.
TEST_F(StoreWin32Test, ANumberFromTheEarlierViewThatIsNotCopiedIsNotKept) {
  const std::string notCopied =
      "Generate Serial Number Error.\r\nSee the output file 'report.txt' for more "
      "details.\r\n\r\nserialno: the serial number found only in the 64-bit registry view is not "
      "kept where 32-bit programs look: ";
  const struct {
    const char* situation;
    std::function<HANDLE()> arrange;  // what it returns is closed after the run
    std::string stderrText;
  } rows[] = {
      {"another kind of object holds the lock's name",
       [] { return CreateEventW(nullptr, TRUE, FALSE, kLockName); },
       notCopied + "cannot take the lock Global\\serialno-KIRV-EncodedSerialNumber: its name is "
                   "held by an object of another kind than a mutex\r\n"},
      {"the store's key may only be read",
       [] {
         HKEY key;
         RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_READ | KEY_WOW64_32KEY, nullptr, &key, nullptr);
         RegCloseKey(key);
         // KEY_READ, and DELETE and WRITE_DAC so that the test can clean up.
         EXPECT_TRUE(SetKeySecurity(KEY_WOW64_32KEY, "D:P(A;;0x70019;;;WD)"));
         return HANDLE{};
       },
       notCopied + "cannot create key SOFTWARE\\MICROSOFT\\KIRV: Access denied.\r\n"},
      {"the 64-bit view's key is volatile",
       [] {
         HKEY key;
         RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_VOLATILE,
                         KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
         RegCloseKey(key);
         return HANDLE{};
       },
       "Generate Serial Number Error.\r\nSee the output file 'report.txt' for more "
       "details.\r\n\r\nserialno: key SOFTWARE\\MICROSOFT\\KIRV in the 64-bit registry view is "
       "volatile: a serial number stored under it would not survive a restart\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    StoreFixture fresh;
    const HANDLE held = row.arrange();
    PutInView(KEY_WOW64_64KEY, Text(kPinnedStoredText));

    const ProcessResult result =
        RunProcess({{ProgramBesideTests("serialno"), "report.txt"}, folder.Path().string(), {}});
    if (held != nullptr) CloseHandle(held);
    SetKeySecurity(KEY_WOW64_32KEY, "D:P(A;;GA;;;WD)");

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.stderrText, row.stderrText);
    EXPECT_EQ(ReadFileBytes(folder / "report.txt"), kPinnedReport);
    EXPECT_FALSE(InView(KEY_WOW64_32KEY).present) << "the store's view was written";
    EXPECT_TRUE(InView(KEY_WOW64_64KEY) == Text(kPinnedStoredText)) << "the 64-bit view changed";
  }
}

// Runs the program while this test holds the machine lock, and does
// `whileWaiting` once the run has made its first load: a run makes the
// store's key in the 32-bit view (to see that it may write) after that load,
// just before it asks for the lock. Then lets the run have the lock.
ProcessResult RunWhileTheLockIsHeld(const std::string& folder,
                                    const std::function<void()>& whileWaiting) {
  auto hold = std::make_unique<MachineLockHold>(SystemMachineLock(), 1000);
  EXPECT_TRUE(hold->Held()) << hold->Answer().failure().Reason();
  ProcessResult result;
  std::thread run([&] {
    result = RunProcess({{ProgramBesideTests("serialno"), "report.txt"}, folder, {}});
  });
  // Well within the run's own wait for the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  HKEY key = nullptr;
  while (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
             ERROR_SUCCESS &&
         std::chrono::steady_clock::now() < deadline) {
    Sleep(5);
  }
  if (key != nullptr) {
    RegCloseKey(key);
    whileWaiting();
  } else {
    ADD_FAILURE() << "the run never made the store's key";
  }
  hold.reset();
  run.join();
  return result;
}

void RemoveFromView(REGSAM view) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_SET_VALUE | view, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, kValueName);
    RegCloseKey(key);
  }
}

// Another writer changes the views while a run waits for the lock, after
// its first load: what the run finds once it holds the lock is what it
// reports and keeps. A number stored meanwhile in the 32-bit view is never
// written over; a number that appeared in the 64-bit view is copied as one
// found at the first load would be; one that vanished or went bad there, or
// a bad value in the 32-bit view, leaves the number reported, not kept, and
// says what was found.
TEST_F(StoreWin32Test, WhatARunFindsOnceItHoldsTheLockIsWhatItKeeps) {
  const std::string notCopied =
      "Generate Serial Number Error.\r\nSee the output file 'report.txt' for more "
      "details.\r\n\r\nserialno: the serial number found only in the 64-bit registry view is not "
      "kept where 32-bit programs look: ";
  enum class Reported { Pinned, Other };
  const struct {
    const char* situation;
    ViewValue earlier;  // the 32-bit view holds nothing at the first load
    std::function<void()> whileWaiting;
    int status;
    std::string stderrText;
    Reported reported;
    ViewValue storeAfter, earlierAfter;
  } rows[] = {
      {"a number stored in the 32-bit view while a run taking one up waits",
       Text(kPinnedStoredText), [] { PutInView(KEY_WOW64_32KEY, Text(kOtherStoredText)); }, 0, "",
       Reported::Other, Text(kOtherStoredText), Text(kPinnedStoredText)},
      {"a number appearing in the 64-bit view while a first run waits", Absent(),
       [] { PutInView(KEY_WOW64_64KEY, Text(kPinnedStoredText)); }, 0, "", Reported::Pinned,
       Text(kPinnedStoredText), Text(kPinnedStoredText)},
      {"a bad value stored in the 32-bit view while a run taking one up waits",
       Text(kPinnedStoredText), [] { PutInView(KEY_WOW64_32KEY, Number()); }, 1,
       notCopied +
           "the value there changed while this run waited: Invalid data type for "
           "'EncodedSerialNumber'\r\n",
       Reported::Pinned, Number(), Text(kPinnedStoredText)},
      {"the number taken up vanished from the 64-bit view", Text(kPinnedStoredText),
       [] { RemoveFromView(KEY_WOW64_64KEY); }, 1,
       notCopied + "the value in the 64-bit registry view vanished while this run waited\r\n",
       Reported::Pinned, Absent(), Absent()},
      {"the number taken up went bad in the 64-bit view", Text(kPinnedStoredText),
       [] { PutInView(KEY_WOW64_64KEY, Text("Microsoft.XMLHTTP")); }, 1,
       notCopied +
           "the value in the 64-bit registry view changed while this run waited: "
           "'Microsoft.XMLHTTP' is not a valid GUID value\r\n",
       Reported::Pinned, Absent(), Text("Microsoft.XMLHTTP")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    StoreFixture fresh;
    PutInView(KEY_WOW64_64KEY, row.earlier);

    const ProcessResult result = RunWhileTheLockIsHeld(folder.Path().string(), row.whileWaiting);
    EXPECT_EQ(result.status, row.status) << result.stderrText;
    EXPECT_EQ(result.stderrText, row.stderrText);
    const std::string report = ReadFileBytes(folder / "report.txt");
    EXPECT_TRUE(std::regex_match(report, kSerialLine)) << report;
    EXPECT_EQ(report == kPinnedReport, row.reported == Reported::Pinned) << report;
    const ViewValue stored = InView(KEY_WOW64_32KEY);
    EXPECT_TRUE(stored == row.storeAfter) << Narrow(stored.data);
    EXPECT_TRUE(InView(KEY_WOW64_64KEY) == row.earlierAfter) << "the 64-bit view was rewritten";

    // A number told as kept is the one the next run reports.
    if (row.status == 0) {
      const ProcessResult next = RunProcess(
          {{ProgramBesideTests("serialno"), "next.txt"}, folder.Path().string(), {}});
      EXPECT_EQ(next.status, 0) << next.stderrText;
      EXPECT_EQ(ReadFileBytes(folder / "next.txt"), report);
    }
  }
}

// Another writer keeps switching the value between a short text and a long
// one: a read whose value grew after its size was asked for asks again, and
// every read gives one of the two whole.
TEST_F(StoreWin32Test, AValueGrowingDuringAReadIsReadAgain) {
  const std::string shortText = "{A}";
  const std::string longText(1000, 'L');
  StoreFixture fixture;
  fixture.PutValue(ValueType::String, shortText);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (bool grow = true; !done; grow = !grow) {
      fixture.PutValue(ValueType::String, grow ? longText : shortText);
    }
  });
  Registry& registry = SystemRegistry();
  KeyHandle key = 0;
  const Status opened =
      registry.OpenKey("SOFTWARE\\MICROSOFT\\KIRV", ReadAccess::QueryValue, key);
  int failed = 0;
  int torn = 0;
  for (int i = 0; opened.ok() && i < 5000; ++i) {
    ValueType type;
    std::string data;
    const Status read = registry.ReadValue(key, "EncodedSerialNumber", 1024, type, data);
    failed += !read.ok();
    data = data.substr(0, data.find('\0'));
    if (read.ok() && data != shortText && data != longText && torn++ == 0) {
      ADD_FAILURE() << "read " << data.size() << " bytes: " << data.substr(0, 40);
    }
  }
  done = true;
  writer.join();
  ASSERT_TRUE(opened.ok()) << opened.Reason();
  registry.CloseKey(key);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
}

}  // namespace
