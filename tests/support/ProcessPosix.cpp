/*
 * Runs programs as child processes and collects their exit status and output. RunTogether forks
 * one child per run, each with its own output files in a temporary folder, then waits for the
 * children in order and reads the files back. Files rather than pipes mean that no child blocks on
 * a full pipe while the test waits for another. ExecChild turns the forked child into the program
 * and never returns to the test's code.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/support/Prerequisites.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

[[noreturn]] void ExecChild(const ProcessRun& run, int out, int err) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  const int nothing = open("/dev/null", O_RDONLY);
  dup2(nothing, STDIN_FILENO);
  // The folder is entered before the switch of user, so with the test's own rights. Status 126
  // tells of a failed preparation, 127 of a failed execv.
  if (!run.workingFolder.empty() && chdir(run.workingFolder.c_str()) != 0) _exit(126);
  for (const auto& [name, value] : run.environment) setenv(name.c_str(), value.c_str(), 1);
  if (run.unprivileged &&
      (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
    _exit(126);
  }
  std::vector<char*> argv;
  for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// fork(), tried again for a while where the kernel refuses a new process
// for now (EAGAIN, on a loaded machine): a run that cannot start at all then
// fails as status -1, well within the test's own time limit.
pid_t ForkWhenAllowed() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const pid_t child = fork();
    // Any error but EAGAIN is returned at once, as is the last refusal after 20 seconds.
    if (child >= 0 || errno != EAGAIN || std::chrono::steady_clock::now() > until) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::vector<ProcessResult> RunTogether(const std::vector<ProcessRun>& runs) {
  TempFolder streams;
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string outPath = streams / ("stdout" + std::to_string(i));
    const std::string errPath = streams / ("stderr" + std::to_string(i));
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (runs[i].stderrReaderGone) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) == 0) {
        // Closed before the fork, so that no process holds a reading end and a write to the pipe
        // fails.
        close(ends[0]);
        close(err);
        err = ends[1];
      }
    }
    const pid_t child = ForkWhenAllowed();
    if (child == 0) ExecChild(runs[i], out, err);
    close(out);
    close(err);
    children.push_back(child);
  }
  std::vector<ProcessResult> results(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    int wstatus = 0;
    if (children[i] > 0 && waitpid(children[i], &wstatus, 0) == children[i]) {
      // A death by signal is told as a shell does it: SIGKILL, 9, gives 137. A child that was
      // never forked keeps -1.
      results[i].status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    results[i].stdoutText = ReadFileBytes(streams / ("stdout" + std::to_string(i)));
    results[i].stderrText = ReadFileBytes(streams / ("stderr" + std::to_string(i)));
  }
  return results;
}

std::string ProgramBesideTests(const std::string& name) {
  // The link names the running test's own file, whatever the working folder is.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::string ProgramOtherUsersReach(const std::string& name) {
  static TempFolder copies;
  static std::map<std::string, std::string> made;
  auto [copy, added] = made.try_emplace(name, copies / name);
  // Only the first request for a name copies the program; later ones get the same path. The folder
  // is removed when the test process exits normally.
  if (added) {
    std::filesystem::permissions(copies.Path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(ProgramBesideTests(name), copy->second,
                               std::filesystem::copy_options::overwrite_existing);
  }
  return copy->second;
}

bool CanStartAsOrdinaryUser() { return geteuid() == 0; }
