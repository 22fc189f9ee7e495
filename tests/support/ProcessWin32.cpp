/*
 * Runs programs on Windows and collects their exit codes and output. RunTogether creates every
 * process suspended, with its output going to files in a temporary folder, resumes them all, then
 * waits for each and reads its files. Quoted builds the one command line that CreateProcess takes
 * from separate arguments. A null process handle marks a run that never started, from its creation
 * through to the collecting of results.
 */
#include <windows.h>

#include <filesystem>

#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

// Quotes one argument so that the C runtime's parser gives it back unchanged.
std::string Quoted(const std::string& arg) {
  // An empty argument needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote, so there they are doubled and one more
    // escapes the quote itself: one backslash and a quote become three backslashes and a quote.
    // Before other characters they stay as they are.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // The closing quote follows these, so a folder name ending in one backslash gets two; otherwise
  // the quote would be taken as part of the argument.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

HANDLE Inheritable(const std::string& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable; the child could not use it as a standard stream otherwise.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::vector<ProcessResult> RunTogether(const std::vector<ProcessRun>& runs) {
  TempFolder streams;
  std::vector<PROCESS_INFORMATION> started(runs.size());
  std::vector<ProcessResult> results(runs.size());
  HANDLE in = Inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ProcessRun& run = runs[i];
    HANDLE out =
        Inheritable(streams / ("stdout" + std::to_string(i)), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err =
        Inheritable(streams / ("stderr" + std::to_string(i)), GENERIC_WRITE, CREATE_ALWAYS);
    if (run.stderrReaderGone) {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      HANDLE reader = nullptr;
      HANDLE writer = nullptr;
      if (CreatePipe(&reader, &writer, &inherit, 0)) {
        // The reader is inheritable too, so it must be closed before the process is created, or
        // the child would itself keep the pipe's reading end open.
        CloseHandle(reader);
        CloseHandle(err);
        err = writer;
      }
    }
    std::string commandLine;
    for (const std::string& arg : run.args) {
      if (!commandLine.empty()) commandLine += ' ';
      commandLine += Quoted(arg);
    }
    // CreateProcess gets no environment block below, so the child inherits the test's own, and the
    // variables have to be set there first.
    for (const auto& [name, value] : run.environment) {
      SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // Started suspended and resumed together below, so that the runs race.
    // Wine now and then refuses a start while many are under way: try again.
    bool created = false;
    for (int attempt = 0; attempt < 5 && !created; ++attempt) {
      created = CreateProcessA(run.args[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                               CREATE_SUSPENDED, nullptr,
                               run.workingFolder.empty() ? nullptr : run.workingFolder.c_str(),
                               &startup, &started[i]);
      if (!created) {
        // The error is read before Sleep can change it. If all five attempts fail, this text stays
        // as the run's standard error.
        results[i].stderrText = "CreateProcess failed: error " + std::to_string(GetLastError());
        Sleep(50);
      }
    }
    if (!created) started[i].hProcess = nullptr;
    CloseHandle(out);
    CloseHandle(err);
  }
  CloseHandle(in);
  for (const PROCESS_INFORMATION& process : started) {
    if (process.hProcess != nullptr) ResumeThread(process.hThread);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (started[i].hProcess != nullptr) {
      WaitForSingleObject(started[i].hProcess, INFINITE);
      DWORD code = 0;
      GetExitCodeProcess(started[i].hProcess, &code);
      // A run that never started keeps status -1. A crash code has its high bit set and so turns
      // negative: 0xC0000005 becomes -1073741819.
      results[i].status = static_cast<int>(code);
      CloseHandle(started[i].hThread);
      CloseHandle(started[i].hProcess);
    }
    results[i].stdoutText = ReadFileBytes(streams / ("stdout" + std::to_string(i)));
    // The file of a run that never started is empty, and reading it would wipe out the
    // CreateProcess error.
    if (started[i].hProcess != nullptr) {
      results[i].stderrText = ReadFileBytes(streams / ("stderr" + std::to_string(i)));
    }
  }
  return results;
}

std::string ProgramBesideTests(const std::string& name) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  return (std::filesystem::path(self).parent_path() / (name + ".exe")).string();
}

// Wine runs every program as the one user who started it, who reaches the
// build's folders.
std::string ProgramOtherUsersReach(const std::string& name) { return ProgramBesideTests(name); }

// Wine runs every program as the one user who started it.
bool CanStartAsOrdinaryUser() { return false; }
