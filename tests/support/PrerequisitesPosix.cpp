/*
 * Finds out, mostly by trying, whether the machine offers what a test needs. Lacking gives each
 * prerequisite its own check: the effective user, a file's presence, a trial run of unshare, or a
 * probe that runs the program as nobody. The probe's child and its parent share a pipe, over which
 * the child tells which step failed. An empty answer means the prerequisite holds; one with no
 * check here counts as lacking.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/Prerequisites.h"
#include "tests/support/Process.h"

namespace {

// Whether nobody can run the copy of the program that runs as nobody start
// (--version touches no store and makes no file): "" when they can, else
// why not. Probed, not assumed: the copy's folder is in the system's
// temporary folder, which may itself be closed to others.
std::string WhyNobodyCannotRunTheProgram() {
  const std::string program = ProgramOtherUsersReach("serialno");
  int ends[2];
  // Both ends close on exec: a successful execl leaves the parent reading end of file, while a
  // failed step can still write its report.
  if (pipe2(ends, O_CLOEXEC) != 0) return std::strerror(errno);
  const pid_t child = fork();
  if (child == 0) {
    const int nothing = open("/dev/null", O_RDWR);
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(nothing, stream);
    int failed = 0;  // which step failed, then its errno, through the pipe
    // The groups go first, because setuid gives up the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      failed = 1;
    } else {
      execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
      failed = 2;
    }
    // errno is copied before write can change it. A program that nobody may not execute arrives as
    // {2, EACCES}.
    const int told[2] = {failed, errno};
    (void)!write(ends[1], told, sizeof told);
    _exit(127);
  }
  // While the parent held this end too, its read would never see the end of file.
  close(ends[1]);
  int told[2] = {0, 0};
  const bool failed = child > 0 && read(ends[0], told, sizeof told) == sizeof told;
  close(ends[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return "no process could be started";
  if (failed && told[0] == 1) return "the test cannot switch to the user nobody";
  if (failed && told[1] == EACCES) return "the program's folder is closed to nobody";
  if (failed) return "nobody cannot run " + program + ": " + std::strerror(told[1]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the program run as nobody ended with status " + std::to_string(status);
  }
  return "";
}

}  // namespace

std::string Lacking(Prerequisite prerequisite) {
  switch (prerequisite) {
    case Prerequisite::Root:
      if (geteuid() == 0) return "";
      break;
    case Prerequisite::Strace:
      if (std::filesystem::exists(kStraceProgram)) return "";
      break;
    case Prerequisite::SecondUser: {
      if (!CanStartAsOrdinaryUser()) break;
      // Static, so that the probe runs once per test process and later calls reuse its answer.
      static const std::string why = WhyNobodyCannotRunTheProgram();
      return why.empty() ? "" : Missing(prerequisite, why);
    }
    case Prerequisite::MountNamespace: {
      ProcessRun unshare;
      unshare.args = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs t /mnt"};
      // Only root gets as far as the trial; its mount goes away with the namespace.
      if (geteuid() == 0 && RunProcess(unshare).status == 0) return "";
      break;
    }
    case Prerequisite::PidNamespace: {
      ProcessRun unshare;
      unshare.args = {"/usr/bin/unshare", "--pid", "--fork", "/bin/true"};
      if (geteuid() == 0 && RunProcess(unshare).status == 0) return "";
      break;
    }
    case Prerequisite::Mount:
    case Prerequisite::Symlinks:
    case Prerequisite::ReaderBlocksReplace:
    case Prerequisite::Lease:
    case Prerequisite::FewDescriptors:
    case Prerequisite::OpenFolderStays:
    case Prerequisite::LinksShownAsLinks:
    case Prerequisite::FolderFlags:
    case Prerequisite::RunsWithoutProc:
      break;
  }
  return Missing(prerequisite);
}
