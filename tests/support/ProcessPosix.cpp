#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr uid_t kNobody = 65534;

[[noreturn]] void ExecChild(const ProcessRun& run, int out, int err) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  const int nothing = open("/dev/null", O_RDONLY);
  dup2(nothing, STDIN_FILENO);
  if (!run.workingFolder.empty() && chdir(run.workingFolder.c_str()) != 0) _exit(126);
  for (const auto& [name, value] : run.environment) setenv(name.c_str(), value.c_str(), 1);
  if (run.unprivileged && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
    _exit(126);
  }
  std::vector<char*> argv;
  for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

ProcessResult RunProcess(const ProcessRun& run) {
  TempFolder streams;
  const std::string outPath = streams / "stdout";
  const std::string errPath = streams / "stderr";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ProcessResult result;
  const pid_t child = fork();
  if (child == 0) ExecChild(run, out, err);
  close(out);
  close(err);
  int wstatus = 0;
  if (child > 0 && waitpid(child, &wstatus, 0) == child) {
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  result.stdoutText = ReadFileBytes(outPath);
  result.stderrText = ReadFileBytes(errPath);
  return result;
}

std::string ProgramBesideTests(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

bool CanRunUnprivileged() { return geteuid() == 0; }
