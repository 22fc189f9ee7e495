// Faults a fleet meets, made to happen from outside the POSIX program: system
// calls failed by strace, a lease held on the value, a closed standard error,
// folders a user may only pass through.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "tests/e2e/StracePosix.h"
#include "tests/support/Process.h"
#include "tests/support/StoreFixture.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr char kCannotTrace[] = "needs strace";
const std::regex kSerialLine("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n");

class FaultsPosixTest : public ::testing::Test {
 protected:
  FaultsPosixTest() { fs::permissions(folder.Path(), fs::perms::all); }

  std::string Root() const { return store.Environment().front().second; }
  std::string KeyFolder() const { return Root() + "/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV"; }
  std::string ValueFile() const { return KeyFolder() + "/EncodedSerialNumber"; }
  ProcessRun Program(std::vector<std::string> prefix = {}) const {
    prefix.push_back(ProgramBesideTests("serialno"));
    prefix.push_back("report.txt");
    return {prefix, folder.Path().string(), store.Environment()};
  }
  // Stores a number through a first run; returns the value file's bytes.
  std::string StoreOne() {
    EXPECT_EQ(RunProcess(Program()).status, 0);
    return ReadFileBytes(ValueFile());
  }
  std::string Report() const { return ReadFileBytes(folder / "report.txt"); }

  StoreFixture store;
  TempFolder folder;
};

const char kUnreadable[] = "Generate Serial Number Error > Failed to get data for 'EncodedSerialNumber'\n";
const char kBothMessages[] =
    "Generate Serial Number Error.\nSee the output file 'report.txt' for more details.\n\n"
    "Write output file 'report.txt' Error\n\n";

TEST_F(FaultsPosixTest, AFailedReadLeavesAGoodValueAlone) {
  if (!CanTrace()) GTEST_SKIP() << kCannotTrace;
  const std::string stored = StoreOne();
  // The value file's first read and its fstat; its open, the key folder's
  // second (the first opens the folder itself).
  const std::pair<std::string, std::string> faults[] = {
      {ValueFile(), "pread64:error=EIO:when=1"},
      {ValueFile(), "pread64:error=ENOMEM:when=1"},
      {ValueFile(), "newfstatat:error=EIO:when=1"},
      {KeyFolder(), "openat:error=EMFILE:when=2"},
  };
  for (const auto& [path, fault] : faults) {
    SCOPED_TRACE(fault);
    const ProcessResult result = RunProcess(Program(FaultAt(path, fault)));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stderrText, kBothMessages);
    EXPECT_EQ(Report(), kUnreadable);
    EXPECT_EQ(ReadFileBytes(ValueFile()), stored) << "a readable number was replaced";
  }
  EXPECT_EQ(RunProcess(Program()).status, 0);
  EXPECT_TRUE(std::regex_match(Report(), kSerialLine));
}

TEST_F(FaultsPosixTest, AValueUnderAWriteLeaseIsNotWaitedOnNorReplaced) {
  const std::string stored = StoreOne();
  // The lease's holder is told of a breaking open by SIGIO, which would end this test.
  signal(SIGIO, SIG_IGN);
  const int held = open(ValueFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  if (fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
    close(held);
    GTEST_SKIP() << "cannot take a lease here";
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
  fs::create_directories(Root() + "/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT");
  WriteFileBytes(Root() + "/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV", "");
  ProcessRun run = Program();
  run.stderrReaderGone = true;
  const ProcessResult result = RunProcess(run);
  EXPECT_EQ(result.status, 3) << "ended by a signal: " << (result.status - 128);
  EXPECT_EQ(Report(), kUnreadable);
}

TEST_F(FaultsPosixTest, AUserWhoMayOnlyPassThroughTheKeyFoldersReadsTheNumber) {
  if (!CanRunUnprivileged()) GTEST_SKIP() << "cannot run as an ordinary user here";
  StoreOne();
  const std::string serial = Report();
  fs::remove(folder / "report.txt");
  for (fs::path folder = fs::path(ValueFile()).parent_path(); folder != Root();
       folder = folder.parent_path()) {
    ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
  }
  fs::copy_file(ProgramBesideTests("serialno"), folder / "serialno");
  ProcessRun run{{folder / "serialno", "report.txt"}, folder.Path().string(), store.Environment(),
                 true};
  const ProcessResult result = RunProcess(run);
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_EQ(Report(), serial);
}

// Each folder a first run makes is flushed into its parent before the next
// level is made, and all of them before the value is renamed into place.
TEST_F(FaultsPosixTest, AFirstRunFlushesEveryFolderItMakes) {
  if (!CanTrace()) GTEST_SKIP() << kCannotTrace;
  fs::remove_all(Root());
  const std::string log = folder / "strace.log";
  const ProcessResult result =
      RunProcess(Program(TraceInto(log, "mkdir,openat,fsync,rename,renameat,close")));
  ASSERT_EQ(result.status, 0) << result.stderrText;

  const std::regex openat("openat\\(AT_FDCWD, \"([^\"]+)\", O_RDONLY[^)]*O_DIRECTORY\\) += (\\d+)");
  const std::regex fsync("fsync\\((\\d+)\\) += 0");
  const std::regex mkdir("mkdir\\(\"([^\"]+)\", 0755\\) += 0");
  std::map<std::string, std::string> openFolders;  // descriptor -> path
  std::vector<std::string> pending;  // made, and not yet flushed into their parent
  std::vector<std::string> made;
  std::ifstream lines(log);
  bool renamed = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, mkdir)) {
      EXPECT_TRUE(pending.empty()) << match[1] << " made before " << pending.front()
                                   << " was flushed";
      pending.push_back(match[1]);
      made.push_back(match[1]);
    } else if (std::regex_search(line, match, openat)) {
      openFolders[match[2]] = match[1];
    } else if (std::regex_search(line, match, fsync) && !pending.empty()) {
      if (fs::path(pending.front()).parent_path() == openFolders[match[1]]) pending.clear();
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
