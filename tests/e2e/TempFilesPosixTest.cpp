// The POSIX program's temporary files, judged from outside: a run in another
// PID namespace meets a live run's file, a leftover's name is swapped while a
// run judges it, another user locks or moves what a run makes, and a folder
// keeps whatever is made in it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// Becomes nobody, in a child process.
bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// What `body` answers, run as nobody in a child process: 255 when the child
// could not become nobody.
int AsNobody(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    _exit(BecomeNobody() ? body() : 255);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Another user, as a reader may be, who takes a read lock on every
// temporary file the moment it appears in `folders` (told by inotify) and
// on each of `held` at once, and keeps them all locked until Seen() ends
// it. A file it cannot open it leaves.
class LockingReader {
 public:
  LockingReader(const std::vector<std::string>& folders, const std::vector<std::string>& held) {
    int ready[2];
    int stop[2];
    int told[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0 ||
        pipe2(told, O_CLOEXEC) != 0) {
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      alarm(30);
      // Only the test's end of `stop` closed tells the reader to stop.
      close(stop[1]);
      if (!BecomeNobody()) _exit(2);
      const int watch = inotify_init1(IN_CLOEXEC);
      std::map<int, std::string> folderOf;
      for (const std::string& folder : folders) {
        const int watched = inotify_add_watch(watch, folder.c_str(), IN_CREATE);
        if (watched < 0) _exit(3);
        folderOf[watched] = folder;
      }
      int locked = 0;
      for (const std::string& file : held) locked += Lock(file) ? 1 : 0;
      if (locked != static_cast<int>(held.size()) || write(ready[1], "r", 1) != 1) _exit(4);
      int seen = 0;
      alignas(inotify_event) char events[4096];
      for (;;) {
        pollfd waits[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 || waits[1].revents != 0) break;
        const ssize_t got = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof *event + event->len);
          if (event->len == 0 || std::strncmp(event->name, ".serialno.tmp-", 14) != 0) continue;
          ++seen;
          locked += Lock(folderOf[event->wd] + "/" + event->name) ? 1 : 0;
        }
      }
      const std::string counts = std::to_string(seen) + " " + std::to_string(locked);
      _exit(write(told[1], counts.data(), counts.size()) > 0 ? 0 : 5);
    }
    close(ready[1]);
    close(stop[0]);
    close(told[1]);
    stop_ = stop[1];
    told_ = told[0];
    char byte = 0;
    ready_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~LockingReader() { Seen(); }

  bool Ready() const { return ready_; }
  // Ends the reader: how many temporary files it saw appear, and how many
  // files it locked in all.
  std::string Seen() {
    if (child_ <= 0) return "";
    close(stop_);
    char counts[64] = {};
    const ssize_t got = read(told_, counts, sizeof counts - 1);
    close(told_);
    waitpid(child_, nullptr, 0);
    child_ = -1;
    return got > 0 ? counts : "";
  }

 private:
  // Opened and kept open, so that the lock lasts.
  static bool Lock(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
    struct flock whole {};
    whole.l_type = F_RDLCK;
    return fd >= 0 && fcntl(fd, F_OFD_SETLK, &whole) == 0;
  }

  pid_t child_ = -1;
  int stop_ = -1;
  int told_ = -1;
  bool ready_ = false;
};

class TempFilesPosixTest : public ProgramRunPosix {
 protected:
  // Which of a run's `call` calls is its first on its temporary file with
  // `marked` in its line, counted once on this very program, over a report
  // the caller gave another line: a sanitizer's runtime makes such calls
  // too, as often as the build has it. 0 when none was.
  int FirstTempFileCall(const std::string& call, const std::string& marked = "") const {
    const TempFolder logs;
    const std::string log = logs / "calls";
    if (RunProcess(Program(TraceInto(log, call))).status != 0) return 0;
    std::ifstream calls(log);
    int seen = 0;
    for (std::string line; std::getline(calls, line);) {
      ++seen;
      if (line.find("/.serialno.tmp-") != std::string::npos &&
          line.find(marked) != std::string::npos) {
        return seen;
      }
    }
    return 0;
  }
  int FirstTempFileWrite() const {
    WriteFileBytes(folder / "report.txt", "an older line\n");
    return FirstTempFileCall("write");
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

// Another user who may read the folders takes a read lock on every new
// temporary file the moment it appears, and each of the run's locks is
// slowed so that the reader surely comes first: a file that is its maker's
// alone until it is locked cannot even be opened, so neither a first run
// nor a report fails, and the number is kept.
TEST_F(TempFilesPosixTest, AReaderLockingEachNewTemporaryFileFailsNoRun) {
  SKIP_UNLESS(SecondUser);
  SKIP_UNLESS(Strace);
  const std::string line = (StoreOne(), Report());
  const struct {
    const char* what;
    bool firstRun;
  } cases[] = {{"a report holding another line", false}, {"a first run", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder / "report.txt");
    if (c.firstRun) {
      fs::remove(ValueFile());
    } else {
      WriteFileBytes(folder / "report.txt", "an older line\n");
    }
    LockingReader reader({KeyFolder(), folder.Path()}, {});
    ASSERT_TRUE(reader.Ready());
    const ProcessResult run =
        RunProcess(Program(Traced({"-e", "trace=fcntl", "-e", "inject=fcntl:delay_enter=200000"})));
    EXPECT_EQ(reader.Seen(), c.firstRun ? "2 0" : "1 0") << "temporary files seen, and locked";
    EXPECT_EQ(run.status, 0) << run.stderrText;
    EXPECT_EQ(run.stderrText, "");
    const std::string reported = Report();
    EXPECT_TRUE(std::regex_match(reported, kSerialLine)) << reported;
    if (!c.firstRun) EXPECT_EQ(reported, line);
    const ProcessResult later = RunProcess(Program());
    EXPECT_EQ(later.status, 0) << later.stderrText;
    EXPECT_EQ(Report(), reported) << "the number was not kept";
    EXPECT_EQ(TempFilesIn(KeyFolder()), std::vector<std::string>{});
    EXPECT_EQ(TempFilesIn(folder.Path()), std::vector<std::string>{});
  }
}

// A killed run's leftover that another user holds read-locked, as anyone
// who may open it can, is no file being written: only a writer holds a
// write lock on one. The next run that writes there removes it.
TEST_F(TempFilesPosixTest, AKilledRunsLeftoverThatAReaderHoldsLockedIsRemoved) {
  SKIP_UNLESS(SecondUser);
  StoreOne();
  fs::remove(ValueFile());
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string leftover = KeyFolder() + "/.serialno.tmp-" + std::to_string(gone) + "-0";
  WriteFileBytes(leftover, "REG_SZ\n");
  ASSERT_EQ(chmod(leftover.c_str(), 0644), 0);  // killed after it took its mode
  LockingReader reader({}, {leftover});
  ASSERT_TRUE(reader.Ready()) << "the reader could not lock the leftover";
  const ProcessResult run = RunProcess(Program());
  EXPECT_EQ(run.status, 0) << run.stderrText;
  EXPECT_FALSE(fs::exists(leftover)) << "a leftover a reader holds was taken for a live file";
  EXPECT_EQ(TempFilesIn(KeyFolder()), std::vector<std::string>{});
}

// In a sticky folder where the old report is another user's, the new one
// becomes theirs only once it is in place: stopped just before its rename,
// the run's temporary file is still root's, so that user can neither move
// it away nor rename a file of their own over it. The report then holds
// the true line, with the old owner and mode.
TEST_F(TempFilesPosixTest, ATemporaryFileStaysTheRunsUntilItTakesAnotherUsersPlace) {
  SKIP_UNLESS(Root);  // only root gives its files to another user
  SKIP_UNLESS(SecondUser);
  SKIP_UNLESS(Strace);
  const std::string line = (StoreOne(), Report());
  const std::string report = folder / "report.txt";
  const auto oldReportOfNobody = [&] {
    WriteFileBytes(report, "an older line\n");
    ASSERT_EQ(chown(report.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(report.c_str(), 0640), 0);
  };
  oldReportOfNobody();
  // Its flush (a copy of its descriptor, closed) is its last call before
  // the rename: the run is stopped there.
  const int flushing = FirstTempFileCall("fcntl", "F_DUPFD");
  ASSERT_GT(flushing, 0) << "no flush of a temporary file";
  oldReportOfNobody();
  const TempFolder logs;
  const std::string log = logs / "strace.log";
  Started run(Program(Traced(
      {"-e", "trace=fcntl", "-e", "inject=fcntl:signal=SIGSTOP:when=" + std::to_string(flushing)},
      log)));
  const std::string stopLine = " --- stopped by SIGSTOP ---";
  std::string stopped;
  ASSERT_TRUE(Within10Seconds([&] {
    std::ifstream lines(log);
    for (std::string at; std::getline(lines, at);) {
      if (at.ends_with(stopLine)) stopped = at.substr(0, at.size() - stopLine.size());
    }
    return !stopped.empty();
  })) << "the run was never stopped: "
      << run.Output();
  const std::vector<std::string> made = TempFilesIn(folder.Path());
  ASSERT_EQ(made.size(), 1u);
  const std::string temp = folder / made.front();
  struct stat held {};
  ASSERT_EQ(stat(temp.c_str(), &held), 0);
  EXPECT_EQ(held.st_uid, 0u) << "given away before its rename";
  EXPECT_EQ(held.st_mode & 077, 0u);
  const int swapped = AsNobody([&] {
    const std::string forged = folder / "forged";
    WriteFileBytes(forged, "SerialNo = 00000000-0000-0000-0000-000000000000\n");
    const int error = rename(forged.c_str(), temp.c_str()) == 0 ? 0 : errno;
    unlink(forged.c_str());
    return error;
  });
  EXPECT_EQ(swapped, EPERM) << "another user renamed a file of theirs over the run's: "
                            << std::strerror(swapped);
  const int moved =
      AsNobody([&] { return rename(temp.c_str(), (folder / "moved").c_str()) == 0 ? 0 : errno; });
  EXPECT_EQ(moved, EPERM) << "another user moved the run's file away: " << std::strerror(moved);
  ASSERT_EQ(kill(std::stoi(stopped), SIGCONT), 0) << stopped;
  EXPECT_EQ(run.Status(), 0) << run.Output();
  EXPECT_EQ(Report(), line);
  struct stat inPlace {};
  ASSERT_EQ(stat(report.c_str(), &inPlace), 0);
  EXPECT_EQ(inPlace.st_uid, kNobody);
  EXPECT_EQ(inPlace.st_mode & 07777, 0640u);
  EXPECT_EQ(EntriesOf(folder.Path()), std::vector<std::string>{"report.txt"});
}

// An owner that cannot be given once the new report is in place is a
// failed write, told as any other: the report holds the true line, still
// the run's own and closed to others, and no temporary file is left.
TEST_F(TempFilesPosixTest, AnOwnerNotGivenOnceInPlaceIsAFailedWrite) {
  SKIP_UNLESS(Root);
  SKIP_UNLESS(Strace);
  const std::string line = (StoreOne(), Report());
  const std::string report = folder / "report.txt";
  WriteFileBytes(report, "an older line\n");
  ASSERT_EQ(chown(report.c_str(), kNobody, kNobody), 0);
  const ProcessResult run =
      RunProcess(Program(Traced({"-e", "trace=fchown", "-e", "inject=fchown:error=EPERM:when=1"})));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.stderrText,
            "Write output file 'report.txt' Error\n\n"
            "serialno: cannot write the report 'report.txt': Operation not permitted\n");
  EXPECT_EQ(Report(), line);
  struct stat inPlace {};
  ASSERT_EQ(stat(report.c_str(), &inPlace), 0);
  EXPECT_EQ(inPlace.st_uid, 0u);
  EXPECT_EQ(inPlace.st_mode & 077, 0u);
  EXPECT_EQ(EntriesOf(folder.Path()), std::vector<std::string>{"report.txt"});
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
