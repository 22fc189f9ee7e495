#include <gtest/gtest.h>

#include <algorithm>

#include "app/Run.h"
#include "serial/GuidText.h"
#include "store/RegistryStore.h"
#include "store/ScrambledForm.h"
#include "tests/support/Fakes.h"
#include "tests/support/Platform.h"
#include "tests/support/TempFolder.h"

namespace {

const std::string kKey = "SOFTWARE\\MICROSOFT\\KIRV";
const GUID kPlain{0x12345678, 0x9ABC, 0xDEF0, {0x4B, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x4B}};
const char kPlainText[] = "12345678-9ABC-DEF0-4B22-33445566774B";

std::string StoredTextOf(const GUID& plain) { return GuidToBracedText(Scramble(plain)); }

// Runs the driver against the fakes, keeping what it told the error stream.
class RunTest : public ::testing::Test {
 protected:
  int Run(const std::string& reportPath) {
    const std::string errorsPath = folder / "stderr";
    std::FILE* errors = std::fopen(errorsPath.c_str(), "wb");
    const char* argv[] = {"serialno", reportPath.c_str()};
    const int status = RunSerialNo(2, argv, {registry, services, clock, lock}, stdout, errors);
    std::fclose(errors);
    stderrText = ReadFileBytes(errorsPath);
    return status;
  }
  std::string Stored() const { return registry.keys.at(kKey).at(kStoreValueName).data; }
  std::string Report() const { return ReadFileBytes(report); }
  std::string ErrorLine(const std::string& message) const {
    return "Generate Serial Number Error > " + message + kLineEnd;
  }

  TempFolder folder;
  const std::string report = folder / "report.txt";
  FakeRegistry registry;
  SwitchableGuidServices services;
  FixedClock clock{{1, 2, 3, 4}};
  FakeMachineLock lock{registry.calls};
  std::string stderrText;
};

TEST_F(RunTest, FirstRunStoresAndLaterRunsReportTheSame) {
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(stderrText, "");
  const std::string first = Report();
  const std::string stored = Stored();
  ASSERT_EQ(first.rfind("SerialNo = ", 0), 0u);

  registry.calls.clear();
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(Report(), first);
  EXPECT_EQ(Stored(), stored);
  for (const std::string& call : registry.calls) {
    EXPECT_TRUE(call != "CreateKey" && call != "SetValue") << call;
  }
}

TEST_F(RunTest, OutcomesAndTheirMessages) {
  const std::string generation =
      "Generate Serial Number Error.\nSee the output file '" + report + "' for more details.\n\n";
  const std::string writeFailed = "Write output file '" + report + "' Error\n\n";
  const struct {
    const char* situation;
    const char* failing;
    int status;
    std::string stderrText;
    std::string reportError;  // empty: the report holds a serial number
  } cases[] = {
      {"key cannot be created", "CreateKey", 1, generation, ""},
      {"value cannot be set", "SetValue", 3, generation + writeFailed,
       "Failed to set data for 'EncodedSerialNumber'"},
      {"store cannot be read", "OpenKey", 3, generation + writeFailed,
       "Failed to get data for 'EncodedSerialNumber'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    registry = FakeRegistry();
    registry.failing[c.failing] = RegResult::Failed;
    EXPECT_EQ(Run(report), c.status);
    EXPECT_EQ(stderrText, c.stderrText);
    if (c.reportError.empty()) {
      EXPECT_EQ(Report().rfind("SerialNo = ", 0), 0u) << Report();
    } else {
      EXPECT_EQ(Report(), ErrorLine(c.reportError));
    }
  }
}

TEST_F(RunTest, ABadStoredValueIsReportedAndReplaced) {
  registry.keys[kKey][kStoreValueName] = {ValueType::Dword, std::string("\1\0\0\0", 4)};
  EXPECT_EQ(Run(report), 2);
  EXPECT_EQ(stderrText, "Write output file '" + report + "' Error\n\n");
  EXPECT_EQ(Report(), ErrorLine("Invalid data type for 'EncodedSerialNumber'"));
  EXPECT_EQ(registry.keys[kKey][kStoreValueName].type, ValueType::String);

  EXPECT_EQ(Run(report), 0);
  EXPECT_EQ(Report().rfind("SerialNo = ", 0), 0u) << Report();
}

// Output a script relies on that went missing is told, as GNU tools tell it.
TEST_F(RunTest, HelpOrVersionThatCannotBeWrittenIsAFailure) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    std::FILE* full = std::fopen(kFullDiskPath, "w");
    ASSERT_NE(full, nullptr);
    const std::string errorsPath = folder / "stderr";
    std::FILE* errors = std::fopen(errorsPath.c_str(), "wb");
    const char* argv[] = {"serialno", option};
    EXPECT_NE(RunSerialNo(2, argv, {registry, services, clock, lock}, full, errors), 0);
    std::fclose(errors);
    std::fclose(full);
    EXPECT_EQ(ReadFileBytes(errorsPath).rfind("serialno: cannot write to standard output: ", 0),
              0u)
        << ReadFileBytes(errorsPath);
  }
  EXPECT_TRUE(registry.calls.empty());
}

TEST_F(RunTest, AReportThatCannotBeOpenedStillKeepsTheSerialNumber) {
  const std::string unopenable = folder.Path().string();
  EXPECT_EQ(Run(unopenable), 2);
  EXPECT_EQ(stderrText, "Write output file '" + unopenable + "' Error\n\n");
  EXPECT_EQ(Stored().size(), 39u);
}

// Only a run that may write the store asks for the lock, and holds it from its
// second load until after its save.
TEST_F(RunTest, HoldsTheMachineLockFromItsSecondLoadUntilAfterSave) {
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(registry.calls,
            (std::vector<std::string>{"OpenKey", "CreateKey", "CloseKey", "Acquire", "OpenKey",
                                      "QueryValueInfo", "CloseKey", "CreateKey", "SetValue",
                                      "FlushKey", "CloseKey", "Release"}));
  // A run that loads a number writes nothing, so it needs no lock.
  registry.calls.clear();
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "Acquire"), 0);
}

// What a run finds once it holds the lock is what counts: a bad value seen
// before may have been replaced by another run's good one.
TEST_F(RunTest, TheLoadUnderTheLockDecides) {
  registry.keys[kKey][kStoreValueName] = {ValueType::Dword, std::string("\1\0\0\0", 4)};
  lock.onAcquire = [&] {
    registry.keys[kKey][kStoreValueName] = {ValueType::String, StoredTextOf(kPlain) + '\0'};
  };
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(Report(), std::string("SerialNo = ") + kPlainText + kLineEnd);
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "SetValue"), 0);
}

TEST_F(RunTest, AStoreThatCannotBeReadIsLeftAsItIs) {
  registry.keys[kKey][kStoreValueName] = {ValueType::String, "stored text"};
  registry.failing["QueryValueData"] = RegResult::Failed;
  EXPECT_EQ(Run(report), 3);
  EXPECT_EQ(Report(), ErrorLine("Failed to get data for 'EncodedSerialNumber'"));
  EXPECT_EQ(Stored(), "stored text");
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "CreateKey"), 0);
}

// A run that cannot have the lock reports what is stored, but never stores:
// the holder may be storing a number of its own.
TEST_F(RunTest, WithoutTheLockNothingIsStored) {
  const std::string generation =
      "Generate Serial Number Error.\nSee the output file '" + report + "' for more details.\n\n";
  lock.refuse = true;

  ASSERT_EQ(Run(report), 1);
  EXPECT_EQ(stderrText,
            generation + "Another run held the store: the new serial number was not kept.\n\n");
  EXPECT_EQ(Report().rfind("SerialNo = ", 0), 0u) << Report();
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "SetValue"), 0);
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "Release"), 0);

  // Without the right to write the store it is only a number not kept, as
  // ever, and the lock is not even asked for.
  registry = FakeRegistry();
  registry.failing["CreateKey"] = RegResult::Failed;
  ASSERT_EQ(Run(report), 1);
  EXPECT_EQ(stderrText, generation);
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "Acquire refused"), 0);

  // A stored number is reported as usual.
  registry.failing.clear();
  registry.keys[kKey][kStoreValueName] = {ValueType::String, StoredTextOf(kPlain) + '\0'};
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(Report(), std::string("SerialNo = ") + kPlainText + kLineEnd);
}

}  // namespace
