// How the POSIX report is put in place: replaced whole where it can be,
// written in place where it cannot, never left half-written or beside a
// temporary file, never written through a link.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "report/ReportFile.h"
#include "platform/FileWritesPosix.h"
#include "tests/support/FolderFlagsPosix.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

bool Replaced(const std::string& path, const std::string& text) {
  return ReplaceReport(path, text).ok();
}

const std::string kLine = "SerialNo = 0000000A-BEEF-0042-4B01-02030405AB4B\n";

mode_t Mode(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode;
}

enum class Outcome { True, False, Hung };

// Runs `body` in a child process that gets five seconds: a write that waits
// for a reader that never comes must not hold up the tests.
Outcome WithinSeconds(const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return Outcome::Hung;
  return WEXITSTATUS(status) == 0 ? Outcome::True : Outcome::False;
}

// A small file system of the test's own, gone with the object.
class OwnTmpfs {
 public:
  explicit OwnTmpfs(std::string at, const std::string& options = "") : at_(std::move(at)) {
    fs::create_directory(at_);
    mounted_ =
        mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=64k,mode=0755" + options).c_str()) == 0;
  }
  ~OwnTmpfs() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  bool MakeReadOnly() const {
    return mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") == 0;
  }
  // Makes files until no more can be made.
  void UseUpInodes() const {
    for (int n = 0; n < 100000; ++n) {
      const int fd =
          open((at_ + "/f" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) break;
      close(fd);
    }
  }
  // Fills it until a write fails as on a full disk.
  void Fill() const {
    const int fd = open((at_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

class ReportFilePosixTest : public ::testing::Test {
 protected:
  ReportFilePosixTest() { fs::permissions(folder.Path(), fs::perms(0755)); }
  // Everything in the folder: no temporary file may be left beside the report.
  std::vector<std::string> Entries() const { return EntriesOf(folder.Path()); }
  // ReplaceReport as an ordinary user, in a child process.
  bool ReplaceAsNobody(const std::string& path, const std::string& text) {
    const pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      _exit(Replaced(path, text) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempFolder folder;
  const std::string report = folder / "report.txt";
};

TEST_F(ReportFilePosixTest, ANewReportGetsTheModeANewFileGets) {
  for (mode_t mask : {022, 027, 077}) {
    fs::remove(report);
    const mode_t old = umask(mask);
    EXPECT_TRUE(Replaced(report, kLine));
    umask(old);
    EXPECT_EQ(Mode(report) & 07777, 0666 & ~mask);
    EXPECT_EQ(ReadFileBytes(report), kLine);
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.txt"});
}

TEST_F(ReportFilePosixTest, AReplacedReportKeepsItsModeAndOwner) {
  WriteFileBytes(report, std::string(500, 'x') + "\n");
  ASSERT_EQ(chmod(report.c_str(), 0604), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(report.c_str(), kNobody, kNobody), 0);
  }
  struct stat before {};
  stat(report.c_str(), &before);
  EXPECT_TRUE(Replaced(report, kLine));
  struct stat after {};
  stat(report.c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place rather than replaced";
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(after.st_uid, kNobody);
  }
  EXPECT_EQ(ReadFileBytes(report), kLine);
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.txt"});
}

// A run that may give no owner but its own, in its own folder, meets a
// report of another user's: it cannot keep that owner, so it says so and
// leaves the report as it was rather than taking it over.
TEST_F(ReportFilePosixTest, AnOwnerThisRunCannotGiveLeavesTheOldReport) {
  SKIP_UNLESS(Root);
  ASSERT_EQ(chown(folder.Path().c_str(), kNobody, kNobody), 0);
  const std::string old = std::string(500, 'x') + "\n";
  WriteFileBytes(report, old);
  struct stat before {};
  ASSERT_EQ(stat(report.c_str(), &before), 0);  // root's
  EXPECT_FALSE(ReplaceAsNobody(report, kLine));
  struct stat after {};
  ASSERT_EQ(stat(report.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(ReadFileBytes(report), old);
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.txt"});
}

TEST_F(ReportFilePosixTest, AReportThatHoldsTheLineAlreadyOnlyGetsANewTime) {
  WriteFileBytes(report, kLine);
  const timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, report.c_str(), past, 0), 0);
  struct stat before {};
  stat(report.c_str(), &before);
  EXPECT_TRUE(Replaced(report, kLine));
  struct stat after {};
  stat(report.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GT(after.st_mtim.tv_sec, 1000);
  EXPECT_EQ(ReadFileBytes(report), kLine);
}

// Whoever may make a link in the report's folder must not lead the write
// anywhere: a link is replaced whatever it points at, and its target stays.
TEST_F(ReportFilePosixTest, ALinkIsReplacedWhateverItPointsAt) {
  const std::string file = folder / "elsewhere.txt";
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int open = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(open, 0);
  ASSERT_TRUE(WriteAll(open, "keep me\n", 8).ok());
  const struct {
    const char* situation;
    std::string target;
  } cases[] = {
      {"a file", file},
      {"nothing", folder / "nowhere.txt"},
      {"a file through /proc", "/proc/self/root" + file},
      {"an open descriptor", "/proc/self/fd/" + std::to_string(open)},
      {"a device", "/dev/full"},
      {"a FIFO no one reads", fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    fs::remove(report);
    fs::create_symlink(c.target, report);
    EXPECT_EQ(WithinSeconds([&] { return Replaced(report, kLine); }), Outcome::True);
    // Checked first: reading through a link to the FIFO would wait forever.
    ASSERT_TRUE(S_ISREG(Mode(report)));
    EXPECT_EQ(ReadFileBytes(report), kLine);
  }
  close(open);
  EXPECT_EQ(ReadFileBytes(file), "keep me\n");
  EXPECT_FALSE(fs::exists(folder / "nowhere.txt"));
  EXPECT_TRUE(S_ISFIFO(Mode(fifo)));
}

// As "-" writes to standard output: to the descriptor as it was opened, so
// that "serialno /dev/stdout >>log" keeps the log's earlier lines.
TEST_F(ReportFilePosixTest, StreamsNamedByTheirTextAreWrittenAsOpened) {
  const std::string log = folder / "log";
  WriteFileBytes(log, "earlier\n");
  const int opened = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int fd = fcntl(opened, F_DUPFD_CLOEXEC, 50);
  close(opened);
  ASSERT_GE(fd, 50);
  EXPECT_TRUE(Replaced("/dev/fd/" + std::to_string(fd), kLine));
  EXPECT_TRUE(Replaced("/proc/self/fd/" + std::to_string(fd), kLine));
  close(fd);
  EXPECT_EQ(ReadFileBytes(log), "earlier\n" + kLine + kLine);
  EXPECT_FALSE(Replaced("/dev/fd/" + std::to_string(fd), kLine)) << "a closed descriptor";
}

TEST_F(ReportFilePosixTest, DevicesAndFifosNamedDirectlyAreWrittenInPlace) {
  EXPECT_TRUE(Replaced("/dev/null", kLine));
  EXPECT_TRUE(S_ISCHR(Mode("/dev/null")));
  EXPECT_EQ(ReplaceReport("/dev/full", kLine).Reason(), "No space left on device");
  EXPECT_TRUE(S_ISCHR(Mode("/dev/full")));

  const std::string fifo = folder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Without a reader: fails at once, rather than waiting for one.
  EXPECT_EQ(WithinSeconds([&] { return Replaced(fifo, kLine); }), Outcome::False);
  EXPECT_EQ(ReplaceReport(fifo, kLine).Reason(), "No such device or address");
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(Replaced(fifo, kLine));
  std::string got(100, '\0');
  got.resize(std::max<ssize_t>(read(reader, got.data(), got.size()), 0));
  close(reader);
  EXPECT_EQ(got, kLine);
  EXPECT_TRUE(S_ISFIFO(Mode(fifo)));
}

// The temporary name must fit beside a report name as long as a file system
// takes, or the report is not replaced whole.
TEST_F(ReportFilePosixTest, ReportsWithTheLongestNamesAreReplacedWhole) {
  for (std::size_t length : {240u, 241u, 250u, 255u}) {
    SCOPED_TRACE(length);
    fs::remove_all(folder.Path());
    fs::create_directory(folder.Path());
    const std::string name = folder / std::string(length, 'r');
    WriteFileBytes(name, "an older line\n");
    struct stat before {};
    stat(name.c_str(), &before);
    EXPECT_TRUE(Replaced(name, kLine));
    struct stat after {};
    stat(name.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place rather than replaced";
    EXPECT_EQ(ReadFileBytes(name), kLine);
    EXPECT_EQ(Entries(), std::vector<std::string>{std::string(length, 'r')});
  }
}

// What killed runs left is removed by the next run that writes there,
// whatever process id its name gives: the id may be of another PID namespace,
// or reused. A file some live process holds locked, as a run holds the file
// it writes, stays; so do a link and names of other shapes.
TEST_F(ReportFilePosixTest, TemporaryFilesOfKilledRunsAreRemoved) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(getpid());
  const std::vector<std::string> stale = {".serialno.tmp-" + dead + "-0", ".serialno.tmp-1-0",
                                          ".serialno.tmp-" + alive + "-7"};
  const std::vector<std::string> kept = {
      ".report.txt.tmp-" + dead + "-3", ".other.txt.tmp-" + dead + "-0", ".serialno.tmp-x",
      ".serialno.tmp-" + dead + "-1", ".serialno.tmp-" + dead + "-2"};
  for (const auto& names : {stale, kept}) {
    for (const std::string& name : names) WriteFileBytes(folder / name, "half");
  }
  fs::remove(folder / kept[4]);
  fs::create_symlink("linked.txt", folder / kept[4]);  // never followed to its file
  WriteFileBytes(folder / "linked.txt", "half");
  const int held = open((folder / kept[3]).c_str(), O_WRONLY | O_CLOEXEC);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0);
  WriteFileBytes(report, "an older line\n");
  EXPECT_TRUE(Replaced(report, kLine));
  close(held);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"linked.txt", "report.txt"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(ReadFileBytes(folder / "linked.txt"), "half");
}

// A folder that takes a new file but lets none be renamed or removed is told
// before anything is made there, and so is one that takes none: where no
// report can be replaced, only one with a single name is written in place.
TEST_F(ReportFilePosixTest, AnAppendOnlyOrImmutableFolderIsToldBeforeAnythingIsMadeThere) {
  const std::string appendOnly =
      "the folder is append-only: a file made there could not be renamed or removed";
  const struct {
    int flag;
    const char* old;  // the report's bytes before the run, if there is one
    bool linked;      // the report has a second name
    std::string reason;
  } cases[] = {
      {FS_APPEND_FL, nullptr, false, appendOnly},
      {FS_APPEND_FL, "an older line\n", false, ""},
      {FS_APPEND_FL, "an older line\n", true,
       appendOnly + ", and the report has other links, so it is not written in place"},
      {FS_IMMUTABLE_FL, nullptr, false,
       "the folder is immutable: no file can be made, renamed or removed there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove(report);
    fs::remove(folder / "other.txt");
    if (c.old != nullptr) WriteFileBytes(report, c.old);
    if (c.linked) fs::create_hard_link(report, folder / "other.txt");
    const std::vector<std::string> before = Entries();
    Status written;
    {
      const FolderFlagsAdded flags(folder.Path(), c.flag);
      if (flags.Error() != 0) {
        GTEST_SKIP() << Missing(Prerequisite::FolderFlags, std::strerror(flags.Error()));
      }
      written = ReplaceReport(report, kLine);
    }
    EXPECT_EQ(written.Reason(), c.reason);
    EXPECT_EQ(Entries(), before) << "a temporary file was left";
    if (c.old != nullptr) {
      EXPECT_EQ(ReadFileBytes(report), c.reason.empty() ? kLine : c.old);
    }
  }
}

// A good report is one that holds the line, whether or not this run may
// renew its time.
TEST_F(ReportFilePosixTest, AReportHoldingTheLineThatThisRunMayNotTouchIsGood) {
  SKIP_UNLESS(SecondUser);
  WriteFileBytes(report, kLine);
  ASSERT_EQ(chmod(report.c_str(), 0644), 0);
  EXPECT_TRUE(ReplaceAsNobody(report, kLine));
  EXPECT_FALSE(ReplaceAsNobody(report, "another line\n"));
  EXPECT_EQ(ReadFileBytes(report), kLine);
}

// A report is whole or untouched: a full disk leaves no empty new report and
// the old one as it was.
TEST_F(ReportFilePosixTest, AFullDiskLeavesNoEmptyReportAndTheOldOneWhole) {
  const OwnTmpfs disk(folder / "disk");
  if (!disk.Mounted()) GTEST_SKIP() << Missing(Prerequisite::Mount);
  const std::string old = folder / "disk/report.txt";
  WriteFileBytes(old, "an older line\n");
  disk.Fill();
  EXPECT_FALSE(Replaced(folder / "disk/new.txt", kLine));
  EXPECT_FALSE(Replaced(old, kLine));
  EXPECT_EQ(ReadFileBytes(old), "an older line\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder / "disk")) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "report.txt"}));
}

TEST_F(ReportFilePosixTest, AReadOnlyMountHoldingTheLineIsAGoodReport) {
  const OwnTmpfs disk(folder / "disk");
  if (!disk.Mounted()) GTEST_SKIP() << Missing(Prerequisite::Mount);
  const std::string held = folder / "disk/report.txt";
  WriteFileBytes(held, kLine);
  ASSERT_TRUE(disk.MakeReadOnly());
  EXPECT_TRUE(Replaced(held, kLine));
  EXPECT_FALSE(Replaced(held, "another line\n"));
  EXPECT_EQ(ReadFileBytes(held), kLine);
}

TEST_F(ReportFilePosixTest, WhereNoFileCanBeMadeBesideItTheReportIsOverwrittenAndCut) {
  SKIP_UNLESS(SecondUser);
  WriteFileBytes(report, std::string(500, 'x') + "\n");
  ASSERT_EQ(chown(report.c_str(), kNobody, kNobody), 0);  // the user may write the file only
  EXPECT_TRUE(ReplaceAsNobody(report, kLine));
  EXPECT_EQ(ReadFileBytes(report), kLine);
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.txt"});

  // Neither beside it nor in place: nothing is written, nothing left behind.
  ASSERT_EQ(chown(report.c_str(), 0, 0), 0);
  EXPECT_FALSE(ReplaceAsNobody(report, "other\n"));
  EXPECT_EQ(ReadFileBytes(report), kLine);
  EXPECT_FALSE(ReplaceAsNobody(folder / "new.txt", kLine));
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.txt"});
}

TEST_F(ReportFilePosixTest, AFolderIsNotAReport) {
  fs::create_directory(report);
  EXPECT_FALSE(Replaced(report, kLine));
  EXPECT_TRUE(fs::is_directory(report));
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.txt"});
}

// On a disk with no file left to make, the report is written in place only
// where that changes nothing but the report: never through a second name.
TEST_F(ReportFilePosixTest, WithNoFileLeftToMakeOnlyAReportWithOneNameIsWrittenInPlace) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a second name" : "one name");
    const OwnTmpfs disk(folder / "disk", ",nr_inodes=16");
    if (!disk.Mounted()) GTEST_SKIP() << Missing(Prerequisite::Mount);
    const std::string old = folder / "disk/report.txt";
    const std::string older = std::string(200, 'x') + "\n";
    WriteFileBytes(old, older);
    if (linked) fs::create_hard_link(old, folder / "disk/other.txt");
    disk.UseUpInodes();
    const Status written = ReplaceReport(old, kLine);
    EXPECT_EQ(written.ok(), !linked);
    EXPECT_EQ(ReadFileBytes(old), linked ? older : kLine);
    if (linked) {
      EXPECT_EQ(written.Reason(),
                "No space left on device, and the report has other links, so it "
                "is not written in place");
      EXPECT_EQ(ReadFileBytes(folder / "disk/other.txt"), older);
    }
  }
}

// Leftovers of killed runs are removed only where this run's user made them,
// a few a run.
TEST_F(ReportFilePosixTest, OnlyThisUsersLeftoversAreRemovedAFewARun) {
  SKIP_UNLESS(Root);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = ".serialno.tmp-" + std::to_string(gone) + "-";
  for (int n = 0; n < 40; ++n) {
    WriteFileBytes(folder / (dead + std::to_string(n)), "half");
  }
  for (int n = 40; n < 50; ++n) {
    const std::string theirs = folder / (dead + std::to_string(n));
    WriteFileBytes(theirs, "half");
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
  }
  const auto left = [&] { return Entries().size() - 1; };
  const auto replaceOlderLine = [&] {
    WriteFileBytes(report, "an older line\n");
    return Replaced(report, kLine);
  };
  EXPECT_TRUE(replaceOlderLine());
  const std::size_t afterOne = left();
  EXPECT_LT(afterOne, 50u) << "none removed";
  EXPECT_GE(afterOne, 50u - 16) << "more than a few removed in one run";
  for (int run = 0; run < 40; ++run) replaceOlderLine();
  EXPECT_EQ(left(), 10u) << "another user's files are theirs";
  for (int n = 40; n < 50; ++n) EXPECT_TRUE(fs::exists(folder / (dead + std::to_string(n))));
}

// A run whose report already holds its line makes no file in the folder, and
// so leaves its listing unread: leftovers wait for the next run that writes
// there.
TEST_F(ReportFilePosixTest, LeftoversAreRemovedOnlyByARunThatWritesThere) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string leftover = folder / (".serialno.tmp-" + std::to_string(gone) + "-0");
  WriteFileBytes(leftover, "half");
  WriteFileBytes(report, kLine);
  EXPECT_TRUE(Replaced(report, kLine));
  EXPECT_TRUE(fs::exists(leftover)) << "the listing was read with nothing to write";
  EXPECT_TRUE(Replaced(report, std::string("another ") + kLine));
  EXPECT_FALSE(fs::exists(leftover)) << "a run that wrote left it";
}
}  // namespace
