// The Windows program against what an administrator's machine holds: a lock
// name that someone else took first, and a key on which only reading and
// setting values was delegated.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <sddl.h>

#include <regex>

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
  // Neither is a run of this tool: each is told as what it is, never blamed
  // on another run.
  const struct {
    const char* squatter;
    HANDLE (*take)();
    const char* told;
  } squatters[] = {
      {"an event", [] { return CreateEventW(nullptr, TRUE, FALSE, kLockName); },
       "serialno: cannot take the lock Global\\serialno-KIRV-EncodedSerialNumber: "},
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
                      WRITE_DAC | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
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
                          KEY_ALL_ACCESS | KEY_WOW64_64KEY, &probe),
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
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  HKEY child;
  const LSTATUS probe = RegCreateKeyExW(key, L"lasting", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &child, nullptr);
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
                          KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  subkeys = 1;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  EXPECT_EQ(subkeys, 0u) << "the probe left a key behind";
}

}  // namespace
