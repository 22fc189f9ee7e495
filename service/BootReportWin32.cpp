#include "service/BootReportWin32.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "report/ReportFolderWin32.h"
#include "platform/LastName.h"
#include "platform/SystemErrorWin32.h"
#include "platform/WideTextWin32.h"

namespace {

// The folder this program was started from, which the MSI made, never the
// PATH's or the current folder's.
Result<std::wstring> OwnFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) break;
    if (length < path.size()) {
      path.resize(length);
      const std::wstring folder = SplitLastName(path, L'\\').Parent();
      if (!folder.empty()) return folder;
      break;
    }
    path.resize(path.size() * 2);
  }
  const DWORD error = GetLastError();
  return Status::Of(Status::Kind::Failed, SystemErrorText(error), static_cast<int>(error));
}

// The system's ProgramData folder, or the system's reason why not.
Result<std::wstring> ProgramDataFolder() {
  wchar_t* path = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  std::wstring folder;
  if (SUCCEEDED(found)) folder = path;
  CoTaskMemFree(path);
  if (SUCCEEDED(found) && !folder.empty()) return folder;
  return Status::Of(Status::Kind::Failed, SystemErrorText(static_cast<unsigned long>(found)),
                    static_cast<int>(found));
}

std::string Narrow(const std::wstring& wide) {
  std::string text;
  return WideToUtf8(wide, text) ? text : "(a path that is not valid Unicode)";
}

constexpr std::size_t kMaxOutputBytes = 16384;

// Reads what the pipe carries, never blocking on it, until `process` has
// ended and the pipe is drained; false when the time limit came first.
bool ReadUntilEnd(HANDLE pipe, HANDLE process, std::string& output) {
  const ULONGLONG deadline = GetTickCount64() + kRunTimeLimitMilliseconds;
  char buffer[4096];
  for (;;) {
    // Asked before the pipe, so that what it wrote before it ended is read.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    DWORD available = 0;
    DWORD got = 0;
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
        ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
      if (output.size() < kMaxOutputBytes) output.append(buffer, got);
      continue;
    }
    if (ended) return true;
    if (GetTickCount64() >= deadline) return false;
    WaitForSingleObject(process, 10);
  }
}

// Runs `program` with the one argument `report`, its standard error and
// output into one pipe read to its end, and waits for it within the limit.
void Run(const std::wstring& program, const std::wstring& report, BootReport& boot) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE || !CreatePipe(&reader, &writer, &inherit, 0)) {
    boot.messages = "no pipe for serialno.exe's messages: " + SystemErrorText(GetLastError());
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    return;
  }
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writer;
  startup.hStdError = writer;
  std::wstring commandLine = L"\"" + program + L"\" \"" + report + L"\"";
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD startError = GetLastError();
  CloseHandle(writer);
  CloseHandle(input);
  if (!started) {
    CloseHandle(reader);
    boot.messages = Narrow(program) + " cannot be started: " + SystemErrorText(startError);
    return;
  }
  CloseHandle(process.hThread);
  std::string output;
  const bool ended = ReadUntilEnd(reader, process.hProcess, output);
  CloseHandle(reader);
  DWORD exitCode = 0;
  if (!ended) {
    TerminateProcess(process.hProcess, kNotRun);
    boot.messages = "serialno.exe did not end within " +
                    std::to_string(kRunTimeLimitMilliseconds / 1000) + " seconds and was ended";
  } else if (!GetExitCodeProcess(process.hProcess, &exitCode)) {
    boot.messages = "serialno.exe's status cannot be read: " + SystemErrorText(GetLastError());
  } else {
    boot.ran = true;
    boot.status = static_cast<int>(exitCode);
    boot.messages = output.substr(0, kMaxOutputBytes);
  }
  CloseHandle(process.hProcess);
}

// The report's first line without its line end, up to a bound; empty when
// there is none.
std::string FirstLineOf(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string line(4096, '\0');
  DWORD got = 0;
  if (!ReadFile(file, line.data(), static_cast<DWORD>(line.size()), &got, nullptr)) got = 0;
  CloseHandle(file);
  line.resize(got);
  return line.substr(0, line.find_first_of("\r\n"));
}

}  // namespace

BootReport MakeBootReport() {
  BootReport boot;
  boot.status = kNotRun;
  const Result<std::wstring> programFolder = OwnFolder();
  if (!programFolder.ok()) {
    boot.messages = "the service's own folder cannot be found: " + programFolder.status().Reason();
    return boot;
  }
  const Result<std::wstring> dataFolder = ProgramDataFolder();
  if (!dataFolder.ok()) {
    boot.messages = "the ProgramData folder cannot be found: " + dataFolder.status().Reason();
    return boot;
  }
  const std::wstring folder = dataFolder.value() + L"\\serialno";
  const std::wstring report = folder + L"\\serialno.txt";
  boot.reportPath = Narrow(report);
  HeldFolder held;
  const Status secured = HoldReportFolder(folder, held);
  if (!secured.ok()) {
    boot.messages = secured.Reason();
    return boot;
  }
  Run(programFolder.value() + L"\\serialno.exe", report, boot);
  // Its messages point at the report for the details: they go with them.
  if (boot.ran && boot.status != 0) {
    const std::string line = FirstLineOf(report);
    if (!line.empty()) boot.messages += "The report says: " + line + "\n";
  }
  return boot;
}
