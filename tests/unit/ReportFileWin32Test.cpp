#include <gtest/gtest.h>

#include <filesystem>

#include "app/ReportFile.h"
#include "tests/support/TempFolder.h"

namespace {

bool Replaced(const std::string& path, const std::string& text) {
  return ReplaceReport(path, text).ok();
}

// A path that is not valid UTF-8 names no file: it fails, and no look-alike
// of it is made.
TEST(ReportFileWin32, APathThatDoesNotConvertIsAFailedReport) {
  TempFolder folder;
  // Joined by hand: the file system library would convert the name itself.
  for (const char* name : {"bad\xFF.txt", "surrogate-\xED\xA0\x80.txt", "cut-\xC3"}) {
    EXPECT_FALSE(Replaced(folder.Path().string() + "\\" + name, "SerialNo = x\n")) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

}  // namespace
