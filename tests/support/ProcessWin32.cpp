#include <windows.h>

#include <filesystem>

#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

// Quotes one argument so that the C runtime's parser gives it back unchanged.
std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

HANDLE Inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessResult RunProcess(const ProcessRun& run) {
  TempFolder streams;
  const std::string outPath = streams / "stdout";
  const std::string errPath = streams / "stderr";
  HANDLE out = Inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = Inheritable("NUL", GENERIC_READ, OPEN_EXISTING);

  std::string commandLine;
  for (const std::string& arg : run.args) commandLine += (commandLine.empty() ? "" : " ") + Quoted(arg);
  for (const auto& [name, value] : run.environment) SetEnvironmentVariableA(name.c_str(), value.c_str());

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  ProcessResult result;
  if (CreateProcessA(run.args[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     run.workingFolder.empty() ? nullptr : run.workingFolder.c_str(), &startup,
                     &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  result.stdoutText = ReadFileBytes(outPath);
  result.stderrText = ReadFileBytes(errPath);
  return result;
}

std::string ProgramBesideTests(const std::string& name) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  return (std::filesystem::path(self).parent_path() / (name + ".exe")).string();
}

bool CanRunUnprivileged() { return false; }
