// The store's own files under faults made to happen from outside: each fault
// is confined with strace -P to the file it is about, so that it strikes the
// same call however the program is linked.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "tests/e2e/StracePosix.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/ProgramRunPosix.h"
#include "tests/support/StoreLayoutPosix.h"

namespace fs = std::filesystem;

namespace {

const std::regex kSerialLine("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n");

class StoreFaultsPosixTest : public ProgramRunPosix {
 protected:
  // strace, failing `call` on the value file only: by its path, and by the
  // name the store opens it with relative to its key folder (confining the
  // fault to the key folder would also strike the folder's own open).
  std::vector<std::string> FailingOnTheValue(const std::string& call, const std::string& error,
                                             const std::string& when) const {
    return FaultAt({ValueFile(), "EncodedSerialNumber"},
                   call + ":error=" + error + ":when=" + when);
  }
};

const char kBothMessages[] =
    "Generate Serial Number Error.\nSee the output file 'report.txt' for more details.\n\n"
    "Write output file 'report.txt' Error\n\n";

// Only a value that is not there when it is opened may lead to a new number;
// whatever fails once it is open, ENOENT included, is a failed read that
// leaves the stored number alone. EACCES is injected, so that it is tested
// even when the suites run as root.
TEST_F(StoreFaultsPosixTest, OnlyAValueAbsentAtOpenMayMakeANumber) {
  SKIP_UNLESS(Strace);
  const struct {
    const char* call;
    const char* error;
    const char* when;
    bool newNumber;
  } cases[] = {
      {"openat", "ENOENT", "1+", true},   {"openat", "EACCES", "1+", false},
      {"openat", "EIO", "1", false},      {"openat", "EMFILE", "1", false},
      {"%fstat", "ENOENT", "1+", false},  {"%fstat", "EIO", "1", false},
      {"pread64", "ENOENT", "1+", false}, {"pread64", "EIO", "1", false},
      {"pread64", "EACCES", "1+", false}, {"pread64", "ENOMEM", "1", false},
      {"openat", "ELOOP", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " fails with " + c.error);
    fs::remove_all(KeyFolder());
    const std::string stored = StoreOne();
    const ProcessResult result = RunProcess(Program(FailingOnTheValue(c.call, c.error, c.when)));
    if (c.newNumber) {
      EXPECT_EQ(result.status, 0) << result.stderrText;
      EXPECT_TRUE(std::regex_match(Report(), kSerialLine)) << Report();
      EXPECT_NE(ReadFileBytes(ValueFile()), stored);
      continue;
    }
    EXPECT_EQ(result.status, 3);
    const std::regex reason(std::string(kBothMessages) +
                            "serialno: cannot read value EncodedSerialNumber of key "
                            "SOFTWARE\\\\MICROSOFT\\\\KIRV: [A-Z][^\n]+\n");
    EXPECT_TRUE(std::regex_match(result.stderrText, reason)) << result.stderrText;
    EXPECT_EQ(Report(),
              "Generate Serial Number Error > Failed to get data for 'EncodedSerialNumber'\n");
    EXPECT_EQ(ReadFileBytes(ValueFile()), stored) << "a readable number was replaced";
  }
}

// A read that gives fewer bytes than the value file held when it was opened,
// or more than it asked for, is a failed read, never the stored text: the
// stored number stays.
TEST_F(StoreFaultsPosixTest, AShortOrOverlongReadIsAFailedRead) {
  SKIP_UNLESS(Strace);
  const std::string stored = StoreOne();
  const std::string size = std::to_string(stored.size());
  // One byte more than asked: the least that must fail.
  const std::string longer = std::to_string(stored.size() + 1);
  const struct {
    std::string fault;
    std::string reason;
  } cases[] = {
      {"read,pread64:retval=0", "the value file ended after 0 of its " + size + " bytes"},
      {"read,pread64:retval=" + longer,
       "the read gave " + longer + " bytes where " + size + " were asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const ProcessResult result =
        RunProcess(Program(FaultAt({ValueFile(), "EncodedSerialNumber"}, c.fault)));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stderrText, std::string(kBothMessages) +
                                     "serialno: cannot read value EncodedSerialNumber of key "
                                     "SOFTWARE\\MICROSOFT\\KIRV: " +
                                     c.reason + "\n");
    EXPECT_EQ(Report(),
              "Generate Serial Number Error > Failed to get data for 'EncodedSerialNumber'\n");
    EXPECT_EQ(ReadFileBytes(ValueFile()), stored) << "a readable number was replaced";
  }
}

// A value that shrinks while it is read (a writer cuts it short between the
// run's look at its size and its read) is a failed read, told at once: a
// read that gave some of the bytes and then none has met the file's end and
// is not tried again, or a run at boot would wait for ever. The run is
// stopped right after its look at the value's size, the value is cut to 10
// bytes, and the run goes on; a run that kept reading is ended by timeout.
TEST_F(StoreFaultsPosixTest, AValueCutShortWhileItIsReadIsAFailedReadAtOnce) {
  SKIP_UNLESS(Strace);
  const std::string stored = StoreOne();
  // A traced program shows the same state in /proc whether it waits at a
  // call or is stopped: strace's own line tells when the stop has come.
  const std::string log = folder / "strace.log";
  std::vector<std::string> command = {
      "/usr/bin/timeout", "20", "/bin/sh", "-c",
      "log=$1; shift; \"$@\" & tracer=$!\n"
      "until grep -q -- '--- stopped by SIGSTOP ---' \"$log\"; do sleep 0.01; done 2>/dev/null\n"
      "truncate -s 10 \"$0\" && kill -CONT $(sed -n 's/ --- stopped by SIGSTOP ---$//p' \"$log\") "
      "&& wait $tracer",
      ValueFile(), log};
  for (const std::string& word :
       Traced({"-P", fs::weakly_canonical(ValueFile()).string(), "-P", "EncodedSerialNumber", "-e",
               "trace=%fstat", "-e", "inject=%fstat:signal=SIGSTOP:when=1"},
              log)) {
    command.push_back(word);
  }
  command.insert(command.end(), {ProgramBesideTests("serialno"), "report.txt"});
  const ProcessResult result = RunProcess({command, folder.Path().string(), store.Environment()});
  EXPECT_EQ(result.status, 3) << "124: the run kept reading";
  EXPECT_EQ(result.stderrText, std::string(kBothMessages) +
                                   "serialno: cannot read value EncodedSerialNumber of key "
                                   "SOFTWARE\\MICROSOFT\\KIRV: the value file ended after 10 of "
                                   "its " +
                                   std::to_string(stored.size()) + " bytes\n");
  EXPECT_EQ(Report(),
            "Generate Serial Number Error > Failed to get data for 'EncodedSerialNumber'\n");
}

// A save is durable in this order: the temporary file's data on disk before
// it is renamed over the value, and the key folder flushed after the rename.
TEST_F(StoreFaultsPosixTest, ASaveFlushesTheValueBeforeItsRenameAndTheFolderAfter) {
  SKIP_UNLESS(Strace);
  const std::string log = folder / "strace.log";
  ASSERT_EQ(RunProcess(Program(TraceInto(log, "fsync,fdatasync,rename,renameat,renameat2"))).status,
            0);
  const std::string key = fs::canonical(KeyFolder()).string();
  std::vector<std::string> steps;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("rename") != std::string::npos && line.find("EncodedSerialNumber\"") != std::string::npos) {
      steps.push_back("rename");
    } else if (line.find("sync(") != std::string::npos &&
               line.find("/.serialno.tmp-") != std::string::npos) {
      steps.push_back("flush value");
    } else if (line.find("sync(") != std::string::npos && line.find("<" + key + ">)") != std::string::npos) {
      steps.push_back("flush key folder");
    }
  }
  // The key folder is also flushed when KIRV is made in it, before the value.
  const auto rename = std::find(steps.begin(), steps.end(), "rename");
  ASSERT_NE(rename, steps.end()) << "no rename of the value";
  EXPECT_NE(std::find(steps.begin(), rename, "flush value"), rename)
      << "the value was renamed before its data was flushed";
  EXPECT_NE(std::find(rename, steps.end(), "flush key folder"), steps.end())
      << "the key folder was not flushed after the rename";
}

// Machines started together without getrandom (an old kernel, a seccomp
// profile) still get numbers of their own.
TEST_F(StoreFaultsPosixTest, WithoutGetrandomEveryStoreGetsItsOwnNumber) {
  SKIP_UNLESS(Strace);
  constexpr int kStores = 24;
  for (const char* fault : {"getrandom:error=ENOSYS", "getrandom:error=EPERM",
                            "getrandom:error=EINTR:when=1", "getrandom:error=EAGAIN:when=1"}) {
    SCOPED_TRACE(fault);
    std::vector<StoreFixture> stores(kStores);
    std::vector<ProcessRun> runs;
    for (int i = 0; i < kStores; ++i) {
      const std::string report = "report-" + std::to_string(i) + ".txt";
      std::vector<std::string> args = Traced({"-e", "trace=getrandom", "-e",
                                              std::string("inject=") + fault});
      args.insert(args.end(), {ProgramBesideTests("serialno"), report});
      runs.push_back({args, folder.Path().string(), stores[i].Environment()});
    }
    std::set<std::string> reports;
    const std::vector<ProcessResult> results = RunTogether(runs);
    for (int i = 0; i < kStores; ++i) {
      EXPECT_EQ(results[i].status, 0) << results[i].stderrText;
      reports.insert(ReadFileBytes(folder / ("report-" + std::to_string(i) + ".txt")));
    }
    EXPECT_EQ(reports.size(), static_cast<std::size_t>(kStores)) << "machines share a number";
  }
}

// Which of a run's getrandom calls is the program's own draw, counted from 1
// as strace's when= counts them: the C library makes calls of its own first
// (with GRND_NONBLOCK), how many depending on how the program was linked.
int ProgramsOwnDraw(const ProcessRun& traced, const std::string& log) {
  if (RunProcess(traced).status != 0) return 0;
  const std::regex draw(R"(getrandom\(.*, [0-9]+, 0\) += [0-9]+)");
  std::ifstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("getrandom(") == std::string::npos) continue;
    ++count;
    if (std::regex_search(line, draw)) return count;
  }
  return 0;
}

// A signal or a pool not ready yet at the program's own draw is waited out:
// with /dev/urandom unavailable (bound over by /dev/null, which gives nothing),
// giving up would leave only the seeded draws, which are neither UUID
// version 4 nor different for machines started together.
TEST_F(StoreFaultsPosixTest, ASignalOrAnUnreadyPoolAtTheDrawIsWaitedOut) {
  SKIP_UNLESS(Strace);
  SKIP_UNLESS(MountNamespace);
  const std::string log = folder / "getrandom.log";
  std::vector<std::string> traced = Traced({"-e", "trace=getrandom"}, log);
  traced.insert(traced.end(), {ProgramBesideTests("serialno"), "traced.txt"});
  const int draw = ProgramsOwnDraw({traced, folder.Path().string(), store.Environment()}, log);
  ASSERT_GT(draw, 0) << "no draw of the program's own in " << ReadFileBytes(log);
  const std::regex fromTheSystem(
      "SerialNo = [0-9A-F]{8}-[0-9A-F]{4}-(4[0-9A-F]{3}|3FFF)-[0-9A-F]{4}-[0-9A-F]{12}\n");
  constexpr int kStores = 8;
  for (const char* error : {"EINTR", "EAGAIN"}) {
    SCOPED_TRACE(error);
    std::vector<StoreFixture> stores(kStores);
    std::vector<ProcessRun> runs;
    for (int i = 0; i < kStores; ++i) {
      std::vector<std::string> args = {
          "/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
          "mount --bind /dev/null /dev/urandom && exec \"$@\"", "sh"};
      const std::vector<std::string> strace = Traced(
          {"-e", "trace=getrandom", "-e",
           "inject=getrandom:error=" + std::string(error) + ":when=" + std::to_string(draw)});
      args.insert(args.end(), strace.begin(), strace.end());
      args.insert(args.end(), {ProgramBesideTests("serialno"), "drawn-" + std::to_string(i)});
      runs.push_back({args, folder.Path().string(), stores[i].Environment()});
    }
    const std::vector<ProcessResult> results = RunTogether(runs);
    std::set<std::string> reports;
    for (int i = 0; i < kStores; ++i) {
      EXPECT_EQ(results[i].status, 0) << results[i].stderrText;
      const std::string report = ReadFileBytes(folder / ("drawn-" + std::to_string(i)));
      EXPECT_TRUE(std::regex_match(report, fromTheSystem)) << report;
      reports.insert(report);
    }
    EXPECT_EQ(reports.size(), static_cast<std::size_t>(kStores)) << "machines share a number";
  }
}

// A store that cannot be written says why, in the system's words, where a
// boot unit's journal shows it.
TEST_F(StoreFaultsPosixTest, AReadOnlyStoreSaysWhy) {
  SKIP_UNLESS(Root);
  fs::create_directories(Root());
  if (mount("serialno-test", Root().c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
    GTEST_SKIP() << Missing(Prerequisite::Mount, std::strerror(errno));
  }
  const ProcessResult result = RunProcess(Program());
  umount(Root().c_str());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.stderrText,
            "Generate Serial Number Error.\nSee the output file 'report.txt' for more details.\n\n"
            "serialno: cannot create key SOFTWARE\\MICROSOFT\\KIRV: Read-only file system\n");
  EXPECT_TRUE(std::regex_match(Report(), kSerialLine)) << Report();
}

// Something in the lock's place is told as such, not blamed on another run.
TEST_F(StoreFaultsPosixTest, ALockThatCannotBeMadeSaysWhy) {
  fs::create_directories(LockFileIn(Root()));
  const ProcessResult result = RunProcess(Program());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.stderrText,
            "Generate Serial Number Error.\nSee the output file 'report.txt' for more details.\n\n"
            "serialno: cannot take the lock " + LockFileIn(Root()) +
                ": it is a folder, not a regular file\n");
  EXPECT_FALSE(fs::exists(ValueFile()));
}

// An entry as an ordinary user would have made it in a folder where anyone
// may add entries.
void MakeTheirs(const std::string& path) {
  ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path << ": " << std::strerror(errno);
}

// A folder of root's in which anyone may add entries but remove only their own.
void MakeSticky(const std::string& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(01777));
}

// A run as root is never led into another place by a link or a folder an
// ordinary user made on the way to the store: it makes and writes nothing
// there, and says which entry it refused and why. Root's own links are followed.
TEST(StoreOfAnotherUsersMaking, IsRefused) {
  SKIP_UNLESS(Root);  // to give entries to another user
  const std::string kWhy =
      " owned by uid 65534; the store is reached only through links and folders of root or of "
      "this run's user\n";
  const struct {
    const char* situation;
    std::string root;  // below the test's folder
    std::function<void(const std::string& place)> plant;
    std::string refused;  // the refused entry, below the test's folder; empty: none
  } cases[] = {
      {"a user's link at the root", "sticky/store",
       [](const std::string& place) {
         MakeSticky(place + "/sticky");
         fs::create_directory_symlink(place + "/elsewhere", place + "/sticky/store");
         MakeTheirs(place + "/sticky/store");
       },
       "sticky/store is a symbolic link"},
      {"a user's link at HKEY_LOCAL_MACHINE", "sticky",
       [](const std::string& place) {
         MakeSticky(place + "/sticky");
         fs::create_directory_symlink(place + "/elsewhere", place + "/sticky/HKEY_LOCAL_MACHINE");
         MakeTheirs(place + "/sticky/HKEY_LOCAL_MACHINE");
       },
       "sticky/HKEY_LOCAL_MACHINE is a symbolic link"},
      {"a user's link at KIRV", "store",
       [](const std::string& place) {
         const std::string microsoft = place + "/store/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT";
         MakeSticky(microsoft);
         fs::create_directory_symlink(place + "/elsewhere", microsoft + "/KIRV");
         MakeTheirs(microsoft + "/KIRV");
       },
       "store/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV is a symbolic link"},
      {"a user's folder on the way to the root", "theirs/store",
       [](const std::string& place) {
         fs::create_directories(place + "/theirs");
         MakeTheirs(place + "/theirs");
       },
       "theirs is a folder"},
      {"root's own link at the root", "sticky/store",
       [](const std::string& place) {
         MakeSticky(place + "/sticky");
         fs::create_directory_symlink(place + "/elsewhere", place + "/sticky/store");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    TempFolder place;
    fs::permissions(place.Path(), fs::perms(0755));
    fs::create_directory(place / "elsewhere");
    c.plant(place.Path().string());
    const ProcessResult result =
        RunProcess({{ProgramBesideTests("serialno"), "report.txt"},
                    place.Path().string(),
                    {{"SERIALNO_REGISTRY_ROOT", place / c.root}}});
    if (c.refused.empty()) {
      EXPECT_EQ(result.status, 0) << result.stderrText;
      EXPECT_TRUE(fs::exists(ValueFileIn(place / "elsewhere"))) << "the link was not followed";
      continue;
    }
    EXPECT_EQ(result.status, 3);
    const std::string last = "serialno: cannot open key SOFTWARE\\MICROSOFT\\KIRV: " +
                             (place / c.refused) + kWhy;
    EXPECT_TRUE(result.stderrText.ends_with(last)) << result.stderrText;
    EXPECT_TRUE(fs::is_empty(place / "elsewhere")) << "the run made something through it";
  }
}

// Something an ordinary user put in the lock's place, in a store root where
// anyone may add entries, is told as what it is, at once; nothing is written
// through it and nothing is stored without the lock.
TEST(StoreOfAnotherUsersMaking, LockPlaceTakenIsToldAtOnce) {
  SKIP_UNLESS(Root);  // to give entries to another user
  const struct {
    const char* situation;
    std::function<void(const std::string& lock, const std::string& target)> plant;
    const char* told;
  } cases[] = {
      {"a FIFO",
       [](const std::string& lock, const std::string&) {
         ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
         MakeTheirs(lock);
       },
       "it is a FIFO, not a regular file"},
      {"a link to a file of root's",
       [](const std::string& lock, const std::string& target) {
         WriteFileBytes(target, "root's own\n");
         fs::create_symlink(target, lock);
         MakeTheirs(lock);
       },
       "it is a symbolic link, not a regular file"},
      {"a file of theirs, which they could hold for ever",
       [](const std::string& lock, const std::string&) {
         WriteFileBytes(lock, "");
         MakeTheirs(lock);
       },
       "it is owned by uid 65534; the lock is only root's or this run's user's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    TempFolder place;
    fs::permissions(place.Path(), fs::perms(0755));
    const std::string root = place / "store";
    MakeSticky(root);
    c.plant(LockFileIn(root), place / "target");
    // Bounded from outside: a run that waited on the FIFO would end as 124.
    const ProcessResult result =
        RunProcess({{"/usr/bin/timeout", "10", ProgramBesideTests("serialno"), "report.txt"},
                    place.Path().string(),
                    {{"SERIALNO_REGISTRY_ROOT", root}}});
    EXPECT_EQ(result.status, 1) << result.stderrText;
    EXPECT_TRUE(result.stderrText.ends_with("serialno: cannot take the lock " + LockFileIn(root) +
                                            ": " + c.told + "\n"))
        << result.stderrText;
    EXPECT_TRUE(std::regex_match(ReadFileBytes(place / "report.txt"), kSerialLine));
    EXPECT_FALSE(fs::exists(ValueFileIn(root))) << "a number was stored without the lock";
    if (fs::exists(place / "target")) {
      EXPECT_EQ(ReadFileBytes(place / "target"), "root's own\n");
    }
  }
}

}  // namespace
