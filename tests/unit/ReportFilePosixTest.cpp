// How the POSIX report is put in place: replaced whole where it can be,
// written in place where it cannot, never left half-written or beside a
// temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/ReportFile.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
const std::string kLine = "SerialNo = 0000000A-BEEF-0042-4B01-02030405AB4B\n";

mode_t Mode(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode;
}

class ReportFilePosixTest : public ::testing::Test {
 protected:
  ReportFilePosixTest() { fs::permissions(folder.Path(), fs::perms(0755)); }
  // Everything in the folder: no temporary file may be left beside the report.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // ReplaceReport as an ordinary user, in a child process.
  bool ReplaceAsNobody(const std::string& path, const std::string& text) {
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      _exit(ReplaceReport(path, text) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempFolder folder;
  const std::string report = folder / "report.txt";
};

TEST_F(ReportFilePosixTest, ANewReportGetsTheModeANewFileGets) {
  for (mode_t mask : {022, 077}) {
    fs::remove(report);
    const mode_t old = umask(mask);
    EXPECT_TRUE(ReplaceReport(report, kLine));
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
  EXPECT_TRUE(ReplaceReport(report, kLine));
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

TEST_F(ReportFilePosixTest, AReportThatHoldsTheLineAlreadyOnlyGetsANewTime) {
  WriteFileBytes(report, kLine);
  const timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, report.c_str(), past, 0), 0);
  struct stat before {};
  stat(report.c_str(), &before);
  EXPECT_TRUE(ReplaceReport(report, kLine));
  struct stat after {};
  stat(report.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GT(after.st_mtim.tv_sec, 1000);
  EXPECT_EQ(ReadFileBytes(report), kLine);
}

TEST_F(ReportFilePosixTest, ALinkIsReplacedNotWrittenThrough) {
  const std::string target = folder / "elsewhere.txt";
  WriteFileBytes(target, "keep me\n");
  fs::create_symlink(target, report);
  EXPECT_TRUE(ReplaceReport(report, kLine));
  EXPECT_TRUE(S_ISREG(Mode(report)));
  EXPECT_EQ(ReadFileBytes(report), kLine);
  EXPECT_EQ(ReadFileBytes(target), "keep me\n");

  // So is a link to nothing: no file is made at its target.
  fs::remove(report);
  fs::create_symlink(folder / "nowhere.txt", report);
  EXPECT_TRUE(ReplaceReport(report, kLine));
  EXPECT_TRUE(S_ISREG(Mode(report)));
  EXPECT_FALSE(fs::exists(folder / "nowhere.txt"));
}

// /dev/stdout is a link into /proc: the run's output, even where that is a file.
TEST_F(ReportFilePosixTest, ALinkToAnOpenStreamIsWrittenThrough) {
  const std::string output = folder / "output.txt";
  const std::string link = folder / "stdout";
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link.c_str()) != 0) {
      _exit(2);
    }
    _exit(ReplaceReport(link, kLine) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(S_ISLNK(Mode(link))) << "the link was replaced";
  EXPECT_EQ(ReadFileBytes(output), kLine);
}

TEST_F(ReportFilePosixTest, DevicesAreWrittenInPlace) {
  EXPECT_TRUE(ReplaceReport("/dev/null", kLine));
  EXPECT_TRUE(S_ISCHR(Mode("/dev/null")));
  EXPECT_FALSE(ReplaceReport("/dev/full", kLine));
  EXPECT_TRUE(S_ISCHR(Mode("/dev/full")));
  // /dev/stdout is a link to this process's standard output.
  EXPECT_TRUE(S_ISLNK(Mode("/dev/stdout")));
}

TEST_F(ReportFilePosixTest, WhereNoFileCanBeMadeBesideItTheReportIsOverwrittenAndCut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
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
  EXPECT_FALSE(ReplaceReport(report, kLine));
  EXPECT_TRUE(fs::is_directory(report));
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.txt"});
}

}  // namespace
