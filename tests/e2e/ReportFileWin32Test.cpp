// The Windows program's report under Wine: kept as it is when it holds the
// line, long paths, a named pipe opened once, what killed runs left, and a
// reader that holds the report for the whole run.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "tests/support/Process.h"
#include "tests/support/StoreFixture.h"
#include "tests/support/TempFolder.h"

namespace {

const std::regex kSerialLine("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\r\n");

std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());  // the tests' paths are ASCII
}

// Reads a file by its \\?\ path, which takes any length.
std::string ReadLong(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<none>";
  std::string bytes(4096, '\0');
  DWORD got = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

std::vector<std::string> Entries(const TempFolder& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  HANDLE listing = FindFirstFileA((folder / "*").c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(listing, &found));
  FindClose(listing);
  std::sort(names.begin(), names.end());
  return names;
}

class ReportFileWin32Test : public ::testing::Test {
 protected:
  ProcessResult Run(const std::string& report) const {
    return RunProcess(
        {{ProgramBesideTests("serialno"), report}, folder.Path().string(), store.Environment()});
  }

  StoreFixture store;
  TempFolder folder;
};

// A report that holds the line already is kept as it is: its hard links,
// attributes and security with it.
TEST_F(ReportFileWin32Test, AReportHoldingTheLineIsKeptAsItIs) {
  ASSERT_EQ(Run("report.txt").status, 0);
  const std::string line = ReadFileBytes(folder / "report.txt");
  ASSERT_TRUE(CreateHardLinkA((folder / "link.txt").c_str(), (folder / "report.txt").c_str(),
                              nullptr));
  ASSERT_EQ(Run("report.txt").status, 0);
  HANDLE file = CreateFileA((folder / "report.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  EXPECT_EQ(info.nNumberOfLinks, 2u) << "the report was replaced";
  EXPECT_EQ(ReadFileBytes(folder / "report.txt"), line);
}

// A symbolic link at the report path is replaced, never written through.
TEST_F(ReportFileWin32Test, ALinkAtTheReportPathIsReplaced) {
  WriteFileBytes(folder / "elsewhere.txt", "keep me\r\n");
  if (!CreateSymbolicLinkA((folder / "report.txt").c_str(), (folder / "elsewhere.txt").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "cannot make a symbolic link here: error " << GetLastError();
  }
  const ProcessResult result = Run("report.txt");
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_EQ(GetFileAttributesA((folder / "report.txt").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
            0u);
  EXPECT_TRUE(std::regex_match(ReadFileBytes(folder / "report.txt"), kSerialLine));
  EXPECT_EQ(ReadFileBytes(folder / "elsewhere.txt"), "keep me\r\n");
}

// A report path of more than MAX_PATH characters lands at that very name,
// given relative or absolute; so does a name as long as a file system takes.
TEST_F(ReportFileWin32Test, LongReportPathsLandAtTheirName) {
  std::string relative;
  std::wstring made = L"\\\\?\\" + Wide(folder.Path().string());
  for (int level = 0; level < 3; ++level) {
    const std::string part(100, static_cast<char>('a' + level));
    relative += part + "\\";
    made += L"\\" + Wide(part);
    ASSERT_TRUE(CreateDirectoryW(made.c_str(), nullptr));
  }
  const std::string longName(250, 'r');
  for (const std::string& path :
       {relative + "report.txt", folder / (relative + "absolute.txt"), relative + longName}) {
    SCOPED_TRACE(path.size());
    ASSERT_GT(path.size(), 300u);
    const ProcessResult result = Run(path);
    EXPECT_EQ(result.status, 0) << result.stderrText;
    const std::string name = path.substr(path.rfind('\\') + 1);
    EXPECT_TRUE(std::regex_match(ReadLong(made + L"\\" + Wide(name)), kSerialLine));
  }
}

// A named pipe server that takes one client gets the line: the report is
// opened once, with no probe to take the only connection first.
TEST_F(ReportFileWin32Test, ANamedPipeServerReceivesTheLine) {
  const std::string name = "\\\\.\\pipe\\serialno-test-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 0, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::string got;
  std::thread server([&] {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char buffer[256];
    DWORD read = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
      got.append(buffer, read);
    }
  });
  const ProcessResult result = Run(name);
  // A client that never came leaves the server waiting: one of our own ends it.
  HANDLE unblock = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (unblock != INVALID_HANDLE_VALUE) CloseHandle(unblock);
  server.join();
  CloseHandle(pipe);
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_TRUE(std::regex_match(got, kSerialLine)) << got;
}

// What killed runs left beside the report is removed by the next run that
// writes it; what a live process is writing stays.
TEST_F(ReportFileWin32Test, TemporaryFilesOfKilledRunsAreRemoved) {
  // A process that has ended: one started and waited for here.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string commandLine = "serialno --version";
  ASSERT_TRUE(CreateProcessA(ProgramBesideTests("serialno").c_str(), commandLine.data(), nullptr,
                             nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                             &process));
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const std::string dead = std::to_string(process.dwProcessId);
  const std::string live = std::to_string(GetCurrentProcessId());
  for (const std::string& name :
       {".serialno.tmp-" + dead + "-0", ".report.txt.tmp-" + dead + "-2",
        ".serialno.tmp-" + live + "-0"}) {
    WriteFileBytes(folder / name, "half");
  }
  WriteFileBytes(folder / "report.txt", "an older line\r\n");
  ASSERT_EQ(Run("report.txt").status, 0);
  EXPECT_EQ(Entries(folder),
            (std::vector<std::string>{".serialno.tmp-" + live + "-0", "report.txt"}));
}

// A reader that holds the report open for the whole run: the run gives up
// in time, the old report stays whole, and no temporary file is left.
TEST_F(ReportFileWin32Test, AReportHeldByAReaderStaysWhole) {
  WriteFileBytes(folder / "report.txt", "an older line\r\n");
  HANDLE reader = CreateFileA((folder / "report.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const ProcessResult result = Run("report.txt");
  CloseHandle(reader);
  if (result.status == 0) GTEST_SKIP() << "this system replaces a file a reader holds";
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(ReadFileBytes(folder / "report.txt"), "an older line\r\n");
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"report.txt"});
}

}  // namespace
