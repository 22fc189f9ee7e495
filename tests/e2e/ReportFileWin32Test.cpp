// The Windows program's report under Wine: kept as it is when it holds the
// line, long paths and device-path spellings of a file, squatted temporary
// names, a named pipe opened once or never read, what killed runs left, and
// a reader that holds the report for the whole run.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "platform/TempFileName.h"
#include "tests/support/Prerequisites.h"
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
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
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

// A process that has ended: one started and waited for here. Its id names
// the files a killed run would have left.
std::string EndedProcessId() {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string commandLine = "serialno --version";
  if (!CreateProcessA(ProgramBesideTests("serialno").c_str(), commandLine.data(), nullptr, nullptr,
                      FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return "0";
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return std::to_string(process.dwProcessId);
}

// A new file at `path`, held open as a live run holds its temporary file:
// shared for reading and writing, never for deleting.
HANDLE HoldOpen(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Waits for a started process to end and closes its handles. Its status.
int StatusOnExit(const PROCESS_INFORMATION& process) {
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

class ReportFileWin32Test : public ::testing::Test {
 protected:
  ProcessResult Run(const std::string& report) const {
    return RunProcess(
        {{ProgramBesideTests("serialno"), report}, folder.Path().string(), store.Environment()});
  }

  // Runs the program with `report`, calling `beforeStart` with the id of its
  // process before it has run a single instruction. Its status.
  int RunKnowingItsId(const std::string& report,
                      const std::function<void(DWORD)>& beforeStart) const {
    for (const auto& [name, value] : store.Environment()) {
      SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string commandLine = "serialno " + report;
    if (!CreateProcessA(ProgramBesideTests("serialno").c_str(), commandLine.data(), nullptr,
                        nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        folder.Path().string().c_str(), &startup, &process)) {
      return -1;
    }
    beforeStart(process.dwProcessId);
    ResumeThread(process.hThread);
    return StatusOnExit(process);
  }

  // Runs the program with a UTF-16 command line, which may hold what no
  // UTF-8 text can. Its status.
  int RunWide(std::wstring commandLine) const {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const std::wstring program = Wide(ProgramBesideTests("serialno"));
    const std::wstring workingFolder = Wide(folder.Path().string());
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, workingFolder.c_str(), &startup, &process)) {
      return -1;
    }
    return StatusOnExit(process);
  }

  // An old report longer than the line, with a second link elsewhere.
  void PutLinkedOldReport() const {
    WriteFileBytes(folder / "report.txt", kOldReport);
    ASSERT_TRUE(
        CreateHardLinkA((folder / "other.txt").c_str(), (folder / "report.txt").c_str(), nullptr));
  }

  static constexpr char kOldReport[] =
      "an old report, longer than the line the run writes\r\nand a second line\r\n";
  StoreFixture store;
  TempFolder folder;
};

// Windows' device-path spellings of a file on a drive name that file: it is
// replaced whole like any other report, never written through its link.
TEST_F(ReportFileWin32Test, DevicePathSpellingsOfAFileAreReplacedLikeAnyOther) {
  std::string slashed = folder.Path().string();
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  for (const std::string& path :
       {"\\\\.\\" + (folder / "report.txt"), "//./" + slashed + "/report.txt",
        "//?/" + slashed + "/report.txt", "\\\\?\\" + (folder / "report.txt")}) {
    SCOPED_TRACE(path);
    PutLinkedOldReport();
    const ProcessResult result = Run(path);
    EXPECT_EQ(result.status, 0) << result.stderrText;
    EXPECT_TRUE(std::regex_match(ReadFileBytes(folder / "report.txt"), kSerialLine))
        << ReadFileBytes(folder / "report.txt");
    EXPECT_EQ(ReadFileBytes(folder / "other.txt"), kOldReport);
    EXPECT_EQ(Entries(folder), (std::vector<std::string>{"other.txt", "report.txt"}));
    DeleteFileA((folder / "other.txt").c_str());
  }
}

// Anyone who may make folders beside the report (C:\ProgramData lets every
// user) can take the run's first temporary names: the run takes another
// and replaces the report, never writing it in place through its links. A
// file at the name is held open, as a live run holds its own, so that it is
// no stale file to remove.
TEST_F(ReportFileWin32Test, TakenTemporaryNamesLeadToAnotherName) {
  for (const bool byFolder : {true, false}) {
    SCOPED_TRACE(byFolder ? "a folder holds the name" : "a file holds the name");
    PutLinkedOldReport();
    std::string squatted;
    HANDLE held = INVALID_HANDLE_VALUE;
    const int status = RunKnowingItsId("report.txt", [&](DWORD pid) {
      squatted = ".serialno.tmp-" + std::to_string(pid) + "-0";
      if (byFolder) {
        CreateDirectoryA((folder / squatted).c_str(), nullptr);
      } else {
        held = HoldOpen(folder / squatted);
      }
    });
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::regex_match(ReadFileBytes(folder / "report.txt"), kSerialLine));
    EXPECT_EQ(ReadFileBytes(folder / "other.txt"), kOldReport);
    EXPECT_EQ(Entries(folder), (std::vector<std::string>{squatted, "other.txt", "report.txt"}));
    RemoveDirectoryA((folder / squatted).c_str());
    DeleteFileA((folder / squatted).c_str());
    DeleteFileA((folder / "other.txt").c_str());
  }
}

// "/x" is a Windows user's switch, not a report at the drive's root.
TEST_F(ReportFileWin32Test, ASwitchFormArgumentMakesNothing) {
  const std::string drive = folder.Path().root_path().string();
  for (const std::string arg : {"/x", "/quiet", "/S"}) {
    const ProcessResult result = Run(arg);
    EXPECT_EQ(result.status, 3) << arg;
    EXPECT_NE(result.stderrText.find("unknown option '" + arg + "'"), std::string::npos)
        << result.stderrText;
    EXPECT_EQ(GetFileAttributesA((drive + arg.substr(1)).c_str()), INVALID_FILE_ATTRIBUTES) << arg;
  }
  EXPECT_FALSE(store.KeyExists());
  EXPECT_TRUE(Entries(folder).empty());
}

// A report that holds the line already is kept as it is: its hard links,
// attributes and security with it.
TEST_F(ReportFileWin32Test, AReportHoldingTheLineIsKeptAsItIs) {
  ASSERT_EQ(Run("report.txt").status, 0);
  const std::string line = ReadFileBytes(folder / "report.txt");
  ASSERT_TRUE(
      CreateHardLinkA((folder / "link.txt").c_str(), (folder / "report.txt").c_str(), nullptr));
  ASSERT_EQ(Run("report.txt").status, 0);
  HANDLE file = CreateFileA((folder / "report.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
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
    GTEST_SKIP() << Missing(Prerequisite::Symlinks, "error " + std::to_string(GetLastError()));
  }
  const ProcessResult result = Run("report.txt");
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_EQ(GetFileAttributesA((folder / "report.txt").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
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

// A folder named by its short (8.3) name is that folder, not a link to it:
// the report lands in it, given as it is and with the \\?\ prefix, which
// Windows keeps as it is.
TEST_F(ReportFileWin32Test, AShortNameOfTheFolderIsAFolderOfItsOwn) {
  const std::string longName = folder / "a folder with a long name";
  ASSERT_TRUE(CreateDirectoryA(longName.c_str(), nullptr));
  char shortName[MAX_PATH];
  const DWORD length = GetShortPathNameA(longName.c_str(), shortName, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || longName == shortName) {
    GTEST_SKIP() << "no short name for " << longName;
  }
  for (const std::string& path :
       {std::string(shortName) + "\\report.txt", "\\\\?\\" + std::string(shortName) + "\\r2.txt"}) {
    SCOPED_TRACE(path);
    const ProcessResult result = Run(path);
    EXPECT_EQ(result.status, 0) << result.stderrText;
    const std::string name = path.substr(path.rfind('\\') + 1);
    EXPECT_TRUE(std::regex_match(ReadFileBytes(longName + "\\" + name), kSerialLine));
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

// An argument the run ignores may hold text that converts to nothing (a lone
// surrogate); one it reads names no file then, and nothing is done.
TEST_F(ReportFileWin32Test, OnlyArgumentsTheRunReadsMustBeValidText) {
  const struct {
    const wchar_t* commandLine;
    int status;
  } cases[] = {
      {L"serialno report.txt lone-\xD800", 0},
      {L"serialno -- report.txt \xD800", 0},
      {L"serialno report-\xD800.txt", 3},
      {L"serialno -- report-\xD800.txt", 3},
  };
  for (const auto& c : cases) {
    const int status = RunWide(c.commandLine);
    EXPECT_EQ(status, c.status) << "row " << (&c - cases);
    const std::vector<std::string> made = Entries(folder);
    EXPECT_EQ(made,
              status == 0 ? std::vector<std::string>{"report.txt"} : std::vector<std::string>{});
    DeleteFileA((folder / "report.txt").c_str());
  }
}

// A device gets the line as it is, and nothing is made for it.
TEST_F(ReportFileWin32Test, ADeviceIsWrittenAsItIs) {
  for (const char* device : {"NUL", "nul:", "\\\\.\\NUL", "//./NUL"}) {
    const ProcessResult result = Run(device);
    EXPECT_EQ(result.status, 0) << device << ": " << result.stderrText;
  }
  EXPECT_TRUE(Entries(folder).empty());
}

// What Windows or Wine opens as a device where a file was named, and the
// console's devices where they take no line: status 2, saying what the name
// stands for, and nothing made.
TEST_F(ReportFileWin32Test, NamesThatAreNoFileAreToldAsWhatTheyAre) {
  const std::string here = folder.Path().string();
  const struct {
    std::string report;
    const char* told;
  } cases[] = {
      {here + "\\COM1.txt", "Windows takes this name for the device COM1"},
      {here + "\\nul.txt", "Windows takes this name for the device nul"},
      {"sub\\lpt1.log", "Windows takes this name for the device lpt1"},
      {"CONIN$", "CONIN$ is the console's input, which takes no line"},
      // The suite's runs have no console.
      {"CONOUT$", "it is the console's output, and this run has no console"},
      // Wine's drive of the host's root: its null device, a file by name.
      {"Z:\\dev\\null", "it leads to a character device, not a file"},
  };
  for (const auto& c : cases) {
    const ProcessResult result = Run(c.report);
    EXPECT_EQ(result.status, 2) << c.report << ": " << result.stderrText;
    EXPECT_NE(result.stderrText.find(c.told), std::string::npos)
        << c.report << ": " << result.stderrText;
  }
  EXPECT_TRUE(Entries(folder).empty());
}

// A pipe server that takes the connection and never reads would hold the
// run forever: the run gives up in bounded time and says so.
TEST_F(ReportFileWin32Test, APipeThatNeverReadsIsGivenUp) {
  const std::string name = "\\\\.\\pipe\\serialno-mute-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::thread server([&] { ConnectNamedPipe(pipe, nullptr); });
  const ProcessResult result = Run(name);
  HANDLE unblock = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (unblock != INVALID_HANDLE_VALUE) CloseHandle(unblock);
  server.join();
  CloseHandle(pipe);
  EXPECT_EQ(result.status, 2);
  std::string told = result.stderrText;
  std::transform(told.begin(), told.end(), told.begin(), [](char c) { return std::tolower(c); });
  EXPECT_NE(told.find("timeout"), std::string::npos) << result.stderrText;
}

// What killed runs of this user left beside the report is removed by the
// next run, also one that finds the line there already: a file of the
// temporary name's form that no one holds open, whatever process its name
// tells (a live one's too: ids are reused, and a live run holds its file).
// A file held open, as a live run holds its own, and a name of no
// temporary file's form, stay.
TEST_F(ReportFileWin32Test, TemporaryFilesOfKilledRunsAreRemoved) {
  const std::string dead = EndedProcessId();
  const std::string live = std::to_string(GetCurrentProcessId());
  ASSERT_EQ(Run("report.txt").status, 0);
  const std::string line = ReadFileBytes(folder / "report.txt");
  for (const bool holdsTheLine : {true, false}) {
    SCOPED_TRACE(holdsTheLine ? "the report holds the line" : "an older report");
    if (!holdsTheLine) WriteFileBytes(folder / "report.txt", "an older line\r\n");
    const std::string otherForm = ".report.txt.tmp-" + dead + "-2";
    const std::string heldOpen = ".serialno.tmp-" + dead + "-1";
    for (const std::string& name :
         {".serialno.tmp-" + dead + "-0", otherForm, ".serialno.tmp-" + live + "-0"}) {
      WriteFileBytes(folder / name, "half");
    }
    HANDLE held = HoldOpen(folder / heldOpen);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const int status = Run("report.txt").status;
    CloseHandle(held);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ReadFileBytes(folder / "report.txt"), line);
    EXPECT_EQ(Entries(folder), (std::vector<std::string>{otherForm, heldOpen, "report.txt"}));
    DeleteFileA((folder / otherForm).c_str());
    DeleteFileA((folder / heldOpen).c_str());
  }
}

// A folder flooded with stale names costs a run a bounded number of
// removals, not one per name: exactly the bound, counted in files removed,
// not in files tried (half of them are held open, as live runs hold theirs).
TEST_F(ReportFileWin32Test, AFloodOfStaleFilesIsRemovedAFewAtATime) {
  const std::string dead = EndedProcessId();
  constexpr int kFlood = 200;
  std::vector<HANDLE> held;
  for (int n = 0; n < kFlood; ++n) {
    const std::string name = folder / (".serialno.tmp-" + dead + "-" + std::to_string(n));
    if (n % 2 == 0) {
      WriteFileBytes(name, "");
    } else {
      held.push_back(HoldOpen(name));
      ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
    }
  }
  const int status = Run("report.txt").status;
  for (HANDLE file : held) CloseHandle(file);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Entries(folder).size() - 1, std::size_t{kFlood - kStaleFilesRemoved});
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
  if (result.status == 0) GTEST_SKIP() << Missing(Prerequisite::ReaderBlocksReplace);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(ReadFileBytes(folder / "report.txt"), "an older line\r\n");
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"report.txt"});
}

}  // namespace
