// The POSIX program's temporary files, judged from outside: a run in another
// PID namespace meets a live run's file, a leftover's name is swapped while a
// run judges it, and a folder keeps whatever is made in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "tests/e2e/StracePosix.h"
#include "tests/support/FolderFlagsPosix.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/ProgramRunPosix.h"

namespace fs = std::filesystem;

namespace {

const std::regex kSerialLine("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n");

std::vector<std::string> TempFilesIn(const fs::path& folder) {
  std::vector<std::string> names = EntriesOf(folder);
  names.erase(
      std::remove_if(names.begin(), names.end(),
                     [](const std::string& name) { return name.rfind(".serialno.tmp-", 0) != 0; }),
      names.end());
  return names;
}

// Waits up to ten seconds for `done`.
bool Within10Seconds(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A run started in the background, its standard streams into files, bounded
// in time by timeout(1); waited for by Status().
class Started {
 public:
  explicit Started(ProcessRun run) {
    run.args.insert(run.args.begin(), {"/usr/bin/timeout", "20"});
    pid_ = fork();
    if (pid_ != 0) return;
    const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (chdir(run.workingFolder.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : run.environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& arg : run.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ~Started() {
    if (pid_ > 0 && !waited_) Status();
  }
  int Status() {
    int status = 0;
    waited_ = true;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Output() const { return ReadFileBytes(output_); }

 private:
  TempFolder streams_;
  std::string output_ = streams_ / "output";
  pid_t pid_ = -1;
  bool waited_ = false;
};

class TempFilesPosixTest : public ProgramRunPosix {
 protected:
  // Which of a run's write calls is its first into its temporary file,
  // counted once on this very program over a report holding another line:
  // a sanitizer's runtime writes too, as often as the build has it. 0 when
  // none was.
  int FirstTempFileWrite() const {
    const TempFolder logs;
    const std::string log = logs / "writes";
    WriteFileBytes(folder / "report.txt", "an older line\n");
    if (RunProcess(Program(TraceInto(log, "write"))).status != 0) return 0;
    std::ifstream calls(log);
    int seen = 0;
    for (std::string call; std::getline(calls, call);) {
      ++seen;
      if (call.find("/.serialno.tmp-") != std::string::npos) return seen;
    }
    return 0;
  }
};

// Two runs in PID namespaces of their own, where neither's id means anything
// to the other: the second meets the first's temporary file while the first
// is slowed in its write, and leaves it; the first then puts its report in
// place.
TEST_F(TempFilesPosixTest, ARunInAnotherPidNamespaceLeavesALiveRunsTemporaryFile) {
  SKIP_UNLESS(PidNamespace);
  SKIP_UNLESS(Strace);
  const std::string line = (StoreOne(), Report());
  ASSERT_TRUE(std::regex_match(line, kSerialLine)) << line;
  const int writing = FirstTempFileWrite();
  ASSERT_GT(writing, 0) << "no write into a temporary file";
  ASSERT_EQ(Report(), line);
  WriteFileBytes(folder / "report.txt", "an older line\n");
  const std::vector<std::string> ownPidNamespace = {"/usr/bin/unshare", "--pid", "--fork"};
  std::vector<std::string> slowed = ownPidNamespace;
  for (const std::string& word :
       Traced({"-e", "trace=write", "-e",
               "inject=write:delay_enter=4000000:when=" + std::to_string(writing)})) {
    slowed.push_back(word);
  }
  Started first(Program(slowed));
  std::vector<std::string> made;
  ASSERT_TRUE(Within10Seconds([&] { return !(made = TempFilesIn(folder.Path())).empty(); }))
      << "the first run made no temporary file: " << first.Output();

  const ProcessResult second = RunProcess(Program(ownPidNamespace));
  EXPECT_EQ(second.status, 0) << second.stderrText;
  EXPECT_EQ(TempFilesIn(folder.Path()), made) << "the second run took a live file for a leftover";

  EXPECT_EQ(first.Status(), 0) << first.Output();
  EXPECT_EQ(Report(), line);
  EXPECT_EQ(TempFilesIn(folder.Path()), std::vector<std::string>{});
}

// A leftover whose name leads to another file by the time the run that
// locked it would remove it stays: the name is removed only while it leads
// to the very file locked.
TEST_F(TempFilesPosixTest, ALeftoverSwappedOnceLockedIsNotRemoved) {
  SKIP_UNLESS(Strace);
  StoreOne();
  WriteFileBytes(folder / "report.txt", "an older line\n");
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string leftover = folder / (".serialno.tmp-" + std::to_string(gone) + "-0");
  WriteFileBytes(leftover, "left by a killed run");
  WriteFileBytes(folder / "other", "another file of this user");
  // The run's lock on the leftover is its first fcntl on that file: held on
  // for a while after it is taken.
  Started run(Program(Traced({"-P", fs::canonical(leftover).string(), "-e", "trace=fcntl", "-e",
                              "inject=fcntl:delay_exit=3000000:when=1"})));
  const int looking = open(leftover.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(looking, 0) << std::strerror(errno);
  const auto locked = [&] {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    return fcntl(looking, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  };
  ASSERT_TRUE(Within10Seconds(locked)) << "the run never locked the leftover: " << run.Output();
  close(looking);
  fs::rename(folder / "other", leftover);

  EXPECT_EQ(run.Status(), 0) << run.Output();
  EXPECT_EQ(ReadFileBytes(leftover), "another file of this user") << "the swapped name was removed";
  EXPECT_TRUE(std::regex_match(Report(), kSerialLine)) << Report();
}

// A key folder that takes a new value file but lets none be renamed or
// removed is told before anything is made there: the run says why, and no
// run leaves a temporary file in it.
TEST_F(TempFilesPosixTest, AnAppendOnlyKeyFolderSaysWhyAndKeepsNoTemporaryFile) {
  StoreOne();
  fs::remove(ValueFile());
  const FolderFlagsAdded appendOnly(KeyFolder(), FS_APPEND_FL);
  if (appendOnly.Error() != 0) {
    GTEST_SKIP() << Missing(Prerequisite::FolderFlags, std::strerror(appendOnly.Error()));
  }
  for (int run = 0; run < 2; ++run) {
    const ProcessResult result = RunProcess(Program());
    EXPECT_EQ(result.status, 3) << result.stderrText;  // nothing stored, and the report says why
    EXPECT_NE(result.stderrText.find(
                  "the folder is append-only: a file made there could not be renamed or removed"),
              std::string::npos)
        << result.stderrText;
    EXPECT_EQ(EntriesOf(KeyFolder()), std::vector<std::string>{});
  }
}

}  // namespace
