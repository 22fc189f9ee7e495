// Faults a fleet meets, made to happen from outside the POSIX program: system
// calls failed by strace, a lease held on the value, a closed standard error,
// folders a user may only pass through.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "tests/e2e/StracePosix.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/ProgramRunPosix.h"
#include "tests/support/StoreLayoutPosix.h"

namespace fs = std::filesystem;

namespace {

using FaultsPosixTest = ProgramRunPosix;

const char kUnreadable[] = "Generate Serial Number Error > Failed to get data for 'EncodedSerialNumber'\n";

TEST_F(FaultsPosixTest, AValueUnderAWriteLeaseIsNotWaitedOnNorReplaced) {
  const std::string stored = StoreOne();
  // The lease's holder is told of a breaking open by SIGIO, which would end this test.
  signal(SIGIO, SIG_IGN);
  const int held = open(ValueFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  if (fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
    close(held);
    GTEST_SKIP() << Missing(Prerequisite::Lease, std::strerror(errno));
  }
  const ProcessResult result = RunProcess(Program());
  close(held);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(Report(), kUnreadable);
  EXPECT_EQ(ReadFileBytes(ValueFile()), stored);
}

TEST_F(FaultsPosixTest, AClosedStandardErrorDoesNotStopTheReport) {
  // A file where the key folder should be: the store cannot be read, so
  // both messages are due, the first before the report is written.
  fs::create_directories(fs::path(KeyFolder()).parent_path());
  WriteFileBytes(KeyFolder(), "");
  ProcessRun run = Program();
  run.stderrReaderGone = true;
  const ProcessResult result = RunProcess(run);
  EXPECT_EQ(result.status, 3) << "ended by a signal: " << (result.status - 128);
  EXPECT_EQ(Report(), kUnreadable);
}

TEST_F(FaultsPosixTest, AUserWhoMayOnlyPassThroughTheKeyFoldersReadsTheNumber) {
  SKIP_UNLESS(SecondUser);
  StoreOne();
  const std::string serial = Report();
  fs::remove(folder / "report.txt");
  for (fs::path folder = fs::path(ValueFile()).parent_path(); folder != Root();
       folder = folder.parent_path()) {
    ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
  }
  ProcessRun run{{ProgramOtherUsersReach("serialno"), "report.txt"}, folder.Path().string(),
                 store.Environment(), true};
  const ProcessResult result = RunProcess(run);
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_EQ(Report(), serial);
}

// Each folder a first run makes is set up through its own descriptor (never
// changed by path after the fact) and flushed into its parent before the next
// level is made, and all of them before the value is renamed into place.
TEST_F(FaultsPosixTest, AFirstRunFlushesEveryFolderItMakes) {
  SKIP_UNLESS(Strace);
  fs::remove_all(Root());
  const std::string log = folder / "strace.log";
  const ProcessResult result = RunProcess(
      Program(TraceInto(log, "mkdir,mkdirat,chmod,fchmodat,fsync,rename,renameat,renameat2")));
  ASSERT_EQ(result.status, 0) << result.stderrText;

  const std::regex mkdirat("mkdirat\\(\\d+<([^>]+)>, \"([^\"]+)\", 0755\\) += 0");
  const std::regex fsync("fsync\\(\\d+<([^>]+)>\\) += 0");
  std::vector<std::string> pending;  // made, and not yet flushed into their parent
  std::vector<std::string> made;
  std::ifstream lines(log);
  bool renamed = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    EXPECT_EQ(line.find("chmod"), std::string::npos) << "a folder changed by path: " << line;
    EXPECT_EQ(line.find("mkdir("), std::string::npos) << "a folder made by path: " << line;
    if (std::regex_search(line, match, mkdirat)) {
      EXPECT_TRUE(pending.empty()) << match[2] << " made before " << pending.front()
                                   << " was flushed";
      const std::string path = (fs::path(match[1].str()) / match[2].str()).string();
      pending.push_back(path);
      made.push_back(path);
    } else if (std::regex_search(line, match, fsync) && !pending.empty()) {
      if (fs::path(pending.front()).parent_path() == match[1].str()) pending.clear();
    } else if (line.find("rename") != std::string::npos &&
               line.find("EncodedSerialNumber") != std::string::npos) {
      renamed = true;
      EXPECT_TRUE(pending.empty()) << "value renamed before " << pending.front() << " was flushed";
    }
  }
  EXPECT_TRUE(renamed);
  EXPECT_EQ(made.size(), 5u) << "the root and the four key levels";
  EXPECT_TRUE(pending.empty());
}

}  // namespace
