#include <gtest/gtest.h>

#include <filesystem>

#include "report/ReportFile.h"
#include "report/ReportPlaceWin32.h"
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

// Every spelling of a file on a drive is that file, in the form that Windows
// takes as it is; only what is no file system's is a device, written in place.
TEST(ReportFileWin32, WhereEachSpellingOfAPathLeads) {
  const struct {
    const char* path;
    const wchar_t* target;
    bool device;
  } cases[] = {
      {"\\\\.\\C:\\d\\r.txt", L"\\\\?\\C:\\d\\r.txt", false},
      {"//./C:/d/r.txt", L"\\\\?\\C:\\d\\r.txt", false},
      {"\\\\.\\c:\\d\\..\\r.txt", L"\\\\?\\c:\\r.txt", false},
      {"//?/C:/p/q.txt", L"\\\\?\\C:\\p\\q.txt", false},
      {"\\\\?\\C:\\p\\..\\q.txt", L"\\\\?\\C:\\p\\..\\q.txt", false},
      {"C:\\p\\..\\q.txt", L"\\\\?\\C:\\q.txt", false},
      {"\\\\host\\share\\r.txt", L"\\\\?\\UNC\\host\\share\\r.txt", false},
      {"\\\\.\\UNC\\host\\share\\r.txt", L"\\\\?\\UNC\\host\\share\\r.txt", false},
      {"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name", true},
      {"//./pipe/name", L"\\\\.\\pipe\\name", true},
      {"\\\\.\\C:", L"\\\\.\\C:", true},
      {"NUL", L"\\\\.\\NUL", true},
      {"CON", L"\\\\.\\CON", true},
      {"nul:", L"\\\\.\\nul", true},
      {"\\\\.\\COM1", L"\\\\.\\COM1", true},
  };
  for (const auto& c : cases) {
    const Result<ReportTarget> found = ReportTargetOf(c.path);
    ASSERT_TRUE(found.ok()) << c.path;
    const ReportTarget& target = found.value();
    EXPECT_TRUE(target.path == c.target)
        << c.path << " became " << std::string(target.path.begin(), target.path.end());
    EXPECT_EQ(target.device, c.device) << c.path;
  }
}

// A reserved name with a folder or an extension is a device where whoever
// wrote it meant a file; the console's input takes no line. Each is refused,
// saying what the name stands for.
TEST(ReportFileWin32, NamesThatStandForADeviceAreRefused) {
  const struct {
    const char* path;
    const char* told;
  } cases[] = {
      {"C:\\p\\COM1.txt", "Windows takes this name for the device COM1"},
      {"C:\\p\\nul.txt", "Windows takes this name for the device nul"},
      {"C:/p/aux", "Windows takes this name for the device aux"},
      {"nul .txt", "Windows takes this name for the device nul"},
      {"CONIN$", "CONIN$ is the console's input, which takes no line"},
      {"C:\\p\\CONIN$", "Windows takes this name for the device CONIN$"},
  };
  for (const auto& c : cases) {
    const Result<ReportTarget> found = ReportTargetOf(c.path);
    ASSERT_FALSE(found.ok()) << c.path << " became "
                             << std::string(found.value().path.begin(), found.value().path.end());
    EXPECT_NE(found.status().Reason().find(c.told), std::string::npos)
        << c.path << ": " << found.status().Reason();
  }
}

}  // namespace
