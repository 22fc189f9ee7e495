#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "report/ReportFile.h"
#include "tests/support/Fakes.h"
#include "tests/support/Platform.h"
#include "tests/support/TempFolder.h"

namespace {

class ReportFileTest : public ::testing::Test {
 protected:
  ReportFileTest() {
    record.OutputFile = folder / "serialno.txt";
    // The last eight bytes are split two and six in the text: 4B 01 gives "4B01", the rest
    // "02030405AB4B".
    record.Guid = {0x0000000A, 0xBEEF, 0x0042, {0x4B, 0x01, 0x02, 0x03, 0x04, 0x05, 0xAB, 0x4B}};
  }
  std::string Report() const { return ReadFileBytes(record.OutputFile); }

  TempFolder folder;
  CSerialNo record;
  SwitchableGuidServices services;
};

TEST_F(ReportFileTest, WritesTheUnbracedSerialNumber) {
  ASSERT_TRUE(HoldsSerialLine(WriteOutputFile(record, services)));
  EXPECT_EQ(Report(), std::string("SerialNo = 0000000A-BEEF-0042-4B01-02030405AB4B") + kLineEnd);
  EXPECT_EQ(record.ErrorText, "");
}

TEST_F(ReportFileTest, WritesTheRecordedErrorInstead) {
  record.ErrorText = "Invalid data type for 'EncodedSerialNumber'";
  EXPECT_FALSE(HoldsSerialLine(WriteOutputFile(record, services)));
  EXPECT_EQ(Report(), std::string("Generate Serial Number Error > Invalid data type for "
                                  "'EncodedSerialNumber'") +
                          kLineEnd);
}

TEST_F(ReportFileTest, ReplacesALongerReport) {
  WriteFileBytes(record.OutputFile, std::string(5000, 'x') + "\n");
  ASSERT_TRUE(HoldsSerialLine(WriteOutputFile(record, services)));
  // The whole file must match, so any x left of the 5001 older bytes would fail it.
  EXPECT_TRUE(std::regex_match(
      Report(), std::regex("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\r?\n")));
}

TEST_F(ReportFileTest, AFolderCannotBeOpenedAndNothingIsRecorded) {
  record.OutputFile = folder.Path().string();
  EXPECT_FALSE(WriteOutputFile(record, services).ok());
  // A failed open is told by the returned status alone, whereas a failed conversion also sets
  // ErrorText.
  EXPECT_EQ(record.ErrorText, "");
  EXPECT_TRUE(std::filesystem::is_directory(record.OutputFile));
}

// An empty report would tell nothing: it holds what failed instead.
TEST_F(ReportFileTest, AFailedConversionWritesTheErrorLine) {
  services.failToText = true;
  EXPECT_FALSE(HoldsSerialLine(WriteOutputFile(record, services)));
  EXPECT_EQ(Report(), InTextMode("Generate Serial Number Error > Cannot convert a GUID value to text\n"));
  EXPECT_EQ(record.ErrorText, "Cannot convert a GUID value to text");
}

}  // namespace

namespace {

TEST(ReportFile, AFullDiskIsAFailure) {
  CSerialNo record;
  record.OutputFile = kFullDiskPath;
  EXPECT_FALSE(WriteOutputFile(record).ok());
  EXPECT_EQ(record.ErrorText, "");
  // So it is for a report sent to standard output, when that is the full disk.
  std::FILE* full = std::fopen(kFullDiskPath, "w");
  ASSERT_NE(full, nullptr);
  // So short a line can wait in the stream's buffer, so the failure shows only if it is flushed
  // before the return.
  EXPECT_FALSE(WriteOutputStream(record, SystemGuidServices(), full).ok());
  std::fclose(full);
}

}  // namespace
