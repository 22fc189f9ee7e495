// A place is what it is: the POSIX program run as root against stores and
// reports reached by every spelling, chain of links, kernel link and view of
// a folder, checked by what is written where, not by the paths' text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "tests/e2e/StracePosix.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/ProgramRunPosix.h"
#include "tests/support/StoreLayoutPosix.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

const std::regex kSerialLine("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n");

class PlacesByIdentityPosixTest : public ProgramRunPosix {
 protected:
  // The program with the store at `root`, writing `report`, in `where`
  // (the test folder by default); bounded in time.
  ProcessResult RunWith(const std::string& root, const std::string& report,
                        const std::string& where = {}) const {
    return RunProcess({{"/usr/bin/timeout", "10", ProgramBesideTests("serialno"), report},
                       where.empty() ? folder.Path().string() : where,
                       {{"SERIALNO_REGISTRY_ROOT", root}}});
  }
  // `script` run by sh with the program as $0 and `args` after it.
  ProcessResult Shell(const std::string& script, std::vector<std::string> args = {},
                      const std::string& root = {}) const {
    args.insert(args.begin(), {"/usr/bin/timeout", "20", "/bin/sh", "-c", script,
                               ProgramBesideTests("serialno")});
    return RunProcess(
        {args, folder.Path().string(), {{"SERIALNO_REGISTRY_ROOT", root.empty() ? Root() : root}}});
  }
  static std::string InsideStore(const std::string& report) {
    return "serialno: the report '" + report + "' lies inside the store; nothing was done.\n";
  }

  TempFolder elsewhere;  // root's, 0755
};

// A link on the store's way, named as the report, is the store's however
// the root is spelled and wherever it stands in a chain: replacing it would
// cut the store off, and the next run would make another number.
TEST_F(PlacesByIdentityPosixTest, ALinkOnTheStoresWayIsTheStoresHoweverTheRootIsSpelled) {
  const std::string e = elsewhere.Path().string();
  fs::create_directory(e + "/x");
  fs::create_directory_symlink(Root(), e + "/one");
  fs::create_directory_symlink(e + "/two", e + "/first");  // first -> two -> the store
  fs::create_directory_symlink(Root(), e + "/two");
  // A store whose key folder's way is a chain: MICROSOFT -> k1 -> k2 -> real.
  const std::string chained = e + "/chained";
  fs::create_directories(chained + "/HKEY_LOCAL_MACHINE/SOFTWARE");
  fs::create_directory(e + "/real");
  fs::create_directory_symlink(e + "/k2", e + "/k1");
  fs::create_directory_symlink(e + "/real", e + "/k2");
  fs::create_directory_symlink(e + "/k1", chained + "/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT");
  const struct {
    std::string root;
    std::string report;  // names a link the store's walk passes
  } cases[] = {
      {e + "//one", e + "/one"},
      {e + "/./one", e + "/one"},
      {e + "/x/../one", e + "/one"},
      {e + "/one/", e + "/one"},
      {e + "/first", e + "/first"},
      {e + "/first", e + "/two"},
      {chained, e + "/k1"},
      {chained, e + "/k2"},
      {e + "//first/HKEY_LOCAL_MACHINE/..", e + "/two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " with the report " + c.report);
    const ProcessResult first = RunWith(c.root, "before.txt");
    ASSERT_EQ(first.status, 0) << first.stderrText;
    const std::string before = ReadFileBytes(folder / "before.txt");
    const ProcessResult result = RunWith(c.root, c.report);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stderrText, InsideStore(c.report));
    EXPECT_TRUE(fs::is_symlink(c.report)) << "the link was replaced";
    const ProcessResult later = RunWith(c.root, "later.txt");
    EXPECT_EQ(later.status, 0) << later.stderrText;
    EXPECT_EQ(ReadFileBytes(folder / "later.txt"), before) << "the store was cut off";
  }
}

// In a folder anyone may write in and that is not sticky, a user may
// exchange root's own folders or links at any moment: a root run's report
// is never reached through it, so none of hundreds of runs lands in the
// folder the user swaps in.
TEST_F(PlacesByIdentityPosixTest, RootsFoldersAUserExchangesInAnOpenFolderLeadNowhere) {
  SKIP_UNLESS(SecondUser);
  const std::string open = folder / "open";
  fs::create_directories(open + "/a");
  fs::create_directories(open + "/b");
  fs::permissions(open, fs::perms(0777));
  fs::create_directory_symlink(open + "/a", open + "/la");
  fs::create_directory_symlink(open + "/b", open + "/lb");
  WriteFileBytes(open + "/b/report", "root's own\n");
  const pid_t swapping = fork();
  if (swapping == 0) {
    alarm(60);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const std::string a = open + "/a", b = open + "/b", la = open + "/la", lb = open + "/lb";
    for (;;) {
      renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      renameat2(AT_FDCWD, la.c_str(), AT_FDCWD, lb.c_str(), RENAME_EXCHANGE);
    }
  }
  int landed = 0;
  for (int run = 0; run < 300; ++run) {
    const std::string report = run % 2 == 0 ? "open/a/report" : "open/la/report";
    const ProcessResult result = RunWith(Root(), report);
    landed += result.status != 2;
  }
  kill(swapping, SIGKILL);
  waitpid(swapping, nullptr, 0);
  EXPECT_EQ(landed, 0) << "of 300 runs";
  EXPECT_FALSE(fs::exists(open + "/a/report") && fs::exists(open + "/b/report"));
  EXPECT_EQ(ReadFileBytes(open + (fs::exists(open + "/a/report") ? "/a" : "/b") + "/report"),
            "root's own\n");
  const ProcessResult told = RunWith(Root(), "open/a/report");
  EXPECT_EQ(told.stderrText,
            "Write output file 'open/a/report' Error\n\nserialno: cannot write "
            "the report 'open/a/report': open is a folder others may write in "
            "(mode 777, not sticky), where anyone may rename what it holds; a "
            "path is followed only through folders whose entries no one else "
            "may rename\n");
}

// The kernel's own links tell by their text only where they lead in the
// namespace of the process they belong to: a report below a container's
// /proc/PID/root lands in the container, never in the host's folder of the
// same name; /dev/fd/N and /proc/self/cwd lead where their descriptor is.
TEST_F(PlacesByIdentityPosixTest, AKernelsOwnLinkLeadsWhereItsDescriptorIs) {
  SKIP_UNLESS(MountNamespace);
  const std::string here = folder.Path().string();
  const std::string newRoot = elsewhere / "container";
  fs::create_directory(newRoot);
  // A container of root's: its own root file system, pivoted into.
  FILE* container = popen(("exec /usr/bin/timeout 30 /usr/bin/unshare -m --propagation private "
                           "/bin/sh -c 'mount -t tmpfs -o mode=0755 t \"$0\" && mkdir -p "
                           "\"$0$1\" \"$0/old\" \"$0/usr\" && mount --bind /usr \"$0/usr\" && "
                           "ln -s usr/bin \"$0/bin\" && ln -s usr/lib \"$0/lib\" && "
                           "ln -s usr/lib64 \"$0/lib64\" && cd \"$0\" && pivot_root . old && "
                           "echo $$ && exec sleep 30' " +
                           newRoot + " " + here + " 2>&1")
                              .c_str(),
                          "r");
  ASSERT_NE(container, nullptr);
  char line[64] = {};
  const bool started = fgets(line, sizeof line, container) != nullptr;
  const std::string pid = std::string(line).substr(0, std::string(line).find('\n'));
  if (!started || pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
    pclose(container);
    GTEST_SKIP() << Missing(Prerequisite::MountNamespace, "pivot_root: " + std::string(line));
  }
  const std::string inside = "/proc/" + pid + "/root" + here + "/report.txt";
  const ProcessResult result = RunWith(Root(), inside);
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_TRUE(std::regex_match(ReadFileBytes(inside), kSerialLine)) << "not in the container";
  EXPECT_FALSE(fs::exists(folder / "report.txt")) << "written in the host's folder";
  kill(std::stoi(pid), SIGKILL);
  pclose(container);

  fs::create_directory(folder / "d");
  const ProcessResult throughFd = Shell("exec \"$0\" /dev/fd/3/report.txt 3<d");
  EXPECT_EQ(throughFd.status, 0) << throughFd.stderrText;
  EXPECT_TRUE(std::regex_match(ReadFileBytes(folder / "d/report.txt"), kSerialLine));
  // A descriptor open on a folder of another mount namespace, whose link's
  // text names a folder of this one: the report goes where the descriptor is.
  fs::create_directory(folder / "x");
  fs::create_directory(folder / "v");
  WriteFileBytes(folder / "elsewhere.sh",
                 "exec /usr/bin/timeout 10 /usr/bin/unshare -m --propagation private sh -c '"
                 "mount -t tmpfs t x && mkdir -p \"x$PWD/v\" && exec 3<\"x$PWD/v\" && "
                 "exec /usr/bin/nsenter --mount=/proc/self/fd/7 -- sh \"$PWD/here.sh\" \"$0\"' \"$1\"\n");
  WriteFileBytes(folder / "here.sh",
                 "\"$1\" /dev/fd/3/report.txt; echo \"status $?\"; ls -A /dev/fd/3/\n");
  const ProcessResult otherNamespace = Shell("exec 7</proc/self/ns/mnt; exec sh elsewhere.sh \"$0\"");
  EXPECT_EQ(otherNamespace.stdoutText, "status 0\nreport.txt\n") << otherNamespace.stderrText;
  EXPECT_EQ(EntriesOf(folder / "v"), std::vector<std::string>{}) << "written by the link's text";
  const ProcessResult throughCwd = RunWith(Root(), "/proc/self/cwd/cwd.txt");
  EXPECT_EQ(throughCwd.status, 0) << throughCwd.stderrText;
  EXPECT_TRUE(std::regex_match(ReadFileBytes(folder / "cwd.txt"), kSerialLine));
  // The store's root through the working folder's link.
  const ProcessResult store = RunWith("/proc/self/cwd/store", "store.txt");
  EXPECT_EQ(store.status, 0) << store.stderrText;
  EXPECT_TRUE(fs::exists(ValueFileIn(folder / "store")));
}

// What the file systems at the system's /dev and below it hold is the
// system's however a path reaches them: a bind mount of a /dev folder
// elsewhere gets no new file and keeps its links. Here /dev is the test's
// own; and so is /proc where it is hidden, as in a plain chroot, where the
// list of mounts is not to be had: a folder on a tmpfs of its own still
// takes a report.
TEST_F(PlacesByIdentityPosixTest, ADevFolderBoundElsewhereIsStillTheSystems) {
  SKIP_UNLESS(MountNamespace);
  for (const std::string proc : {"", "mount -t tmpfs t /proc; "}) {
    SCOPED_TRACE(proc.empty() ? "with /proc" : "without /proc");
    // A sanitizer's runtime reads /proc for itself, and says so.
    if (!proc.empty() &&
        Shell("unshare -m --propagation private sh -c '" + proc +
              "exec \"$0\" --version 2>&1 >/dev/null' \"$0\"")
                .stdoutText != "") {
      GTEST_SKIP() << Missing(Prerequisite::RunsWithoutProc);
    }
    const ProcessResult result = RunProcess(
        {{"/usr/bin/timeout", "20", "/usr/bin/unshare", "-m", "--propagation", "private",
          "/bin/sh", "-c",
          "set -e; mount -t tmpfs t /dev; mknod -m 666 /dev/null c 1 3; mkdir /dev/char /dev/shm; "
          "ln -s ../null /dev/char/1:3; mount -t tmpfs t /dev/shm; mkdir -p chars shm own; "
          "mount --bind /dev/char chars; mount --bind /dev/shm shm; mount -t tmpfs t own; " +
              proc +
              "set +e; for p in chars/1:3 shm/new.txt chars/../chars/new.txt; do \"$0\" \"$p\" "
              "2>&1; echo \"status $?\"; done; \"$0\" /dev/null; echo \"null $?\"; "
              "\"$0\" own/r.txt 2>&1; echo \"own $?\"; stat -c %F /dev/char/1:3; "
              "ls /dev/shm /dev/char",
          ProgramBesideTests("serialno")},
         folder.Path().string(),
         store.Environment()});
    std::string expected;
    for (const std::string kept : {"chars/1:3"}) {
      expected += "Write output file '" + kept + "' Error\n\nserialno: cannot write the report '" +
                  kept +
                  "': what /dev holds is the system's, never replaced by a report\nstatus 2\n";
    }
    for (const std::string made : {"shm/new.txt", "chars/../chars/new.txt"}) {
      expected += "Write output file '" + made + "' Error\n\nserialno: cannot write the report '" +
                  made + "': /dev is the system's, and no report is made there\nstatus 2\n";
    }
    EXPECT_EQ(result.stdoutText,
              expected + "null 0\nown 0\nsymbolic link\n/dev/char:\n1:3\n\n/dev/shm:\n")
        << result.stderrText;
  }
}

// Only file systems of the kinds /dev is made of are the system's: a disk's
// file bound below /dev, as a container manager binds one at
// /dev/termination-log, leaves the rest of that disk free for reports.
TEST_F(PlacesByIdentityPosixTest, ADiskFileBoundBelowDevLeavesItsDiskFree) {
  SKIP_UNLESS(MountNamespace);
  const ProcessResult result =
      RunProcess({{"/usr/bin/timeout", "20", "/usr/bin/unshare", "-m", "--propagation", "private",
                   "/bin/sh", "-c",
                   "set -e; mount -t tmpfs t /dev; touch /dev/termination-log log; "
                   "mount --bind log /dev/termination-log; set +e; \"$0\" report.txt 2>&1; "
                   "echo \"status $?\"",
                   ProgramBesideTests("serialno")},
                  folder.Path().string(),
                  store.Environment()});
  EXPECT_EQ(result.stdoutText, "status 0\n");
  EXPECT_TRUE(fs::exists(folder / "report.txt"));
}

// A store root longer than a path may be is reached and known all the same,
// element by element: a report naming its value from the key folder, by a
// short relative path, is refused, and the number stays.
TEST_F(PlacesByIdentityPosixTest, AStoreRootPastPathMaxIsStillTheStore) {
  const std::string level(200, 'l');
  std::string root = folder / "deep";
  fs::create_directory(root);
  int at = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 25 && at >= 0; ++depth) {
    ASSERT_EQ(mkdirat(at, level.c_str(), 0755), 0) << std::strerror(errno);
    const int next = openat(at, level.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
    root += "/" + level;
  }
  ASSERT_GE(at, 0);
  close(at);
  ASSERT_GT(root.size(), 4096u);
  const ProcessResult first = RunWith(root, "first.txt");
  ASSERT_EQ(first.status, 0) << first.stderrText;
  const std::string line = ReadFileBytes(folder / "first.txt");
  // Down to the key folder one short step at a time, then the value by its name.
  const std::string errors = elsewhere / "errors";
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    bool there = chdir((folder / "deep").c_str()) == 0;
    for (int depth = 0; depth < 25; ++depth) there = there && chdir(level.c_str()) == 0;
    if (!there || chdir("HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV") != 0) _exit(126);
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    setenv("SERIALNO_REGISTRY_ROOT", root.c_str(), 1);
    const std::string program = ProgramBesideTests("serialno");
    execl(program.c_str(), program.c_str(), "EncodedSerialNumber", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const ProcessResult result{WIFEXITED(status) ? WEXITSTATUS(status) : 128, "",
                             ReadFileBytes(errors)};
  EXPECT_EQ(result.status, 3) << result.stderrText;
  EXPECT_EQ(result.stderrText, InsideStore("EncodedSerialNumber"));
  const ProcessResult later = RunWith(root, "later.txt");
  EXPECT_EQ(later.status, 0) << later.stderrText;
  EXPECT_EQ(ReadFileBytes(folder / "later.txt"), line) << "a new number was made";
}

// The report's folder is walked once, by the check of where it lies, and the
// report is written in the folder that walk reached: its name swapped for
// another folder while the run reads the store leads the write nowhere else.
TEST_F(PlacesByIdentityPosixTest, TheReportIsWrittenInTheFolderItsCheckReached) {
  SKIP_UNLESS(Strace);
  StoreOne();
  fs::create_directory(folder / "a");
  const std::string log = elsewhere / "trace";
  // The run waits a second after it reads the value, once the check is made.
  std::vector<std::string> traced = Traced(
      {"-P", ValueFile(), "-e", "trace=pread64", "-e", "inject=pread64:delay_exit=1000000"}, log);
  traced.insert(traced.begin(), {"/usr/bin/timeout", "10"});
  traced.insert(traced.end(), {ProgramBesideTests("serialno"), "a/report.txt"});
  const std::vector<ProcessResult> runs = RunTogether(
      {{traced, folder.Path().string(), store.Environment()},
       {{"/usr/bin/timeout", "10", "/bin/sh", "-c",
         "until grep -q pread64 \"$0\"; do sleep 0.01; done; mv a a-walked && mkdir a", log},
        folder.Path().string(),
        {}}});
  EXPECT_EQ(runs[0].status, 0) << runs[0].stderrText;
  EXPECT_EQ(runs[1].status, 0) << runs[1].stderrText;
  EXPECT_EQ(ReadFileBytes(folder / "a-walked/report.txt"), Report());
  EXPECT_FALSE(fs::exists(folder / "a/report.txt")) << "walked to again";
}

// A folder on the store's way that its group may write in, set-group-ID as
// a shared folder often is, is told by its whole mode.
TEST_F(PlacesByIdentityPosixTest, AFolderOthersMayWriteInIsToldByItsWholeMode) {
  fs::create_directories(elsewhere / "shared/store");
  fs::permissions(elsewhere / "shared", fs::perms(02775));
  const ProcessResult result = RunWith(elsewhere / "shared/store", "report.txt");
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(result.stderrText.ends_with(
      "serialno: cannot open key SOFTWARE\\MICROSOFT\\KIRV: " + (elsewhere / "shared") +
      " is a folder others may write in (mode 2775, not sticky), where anyone may rename what "
      "it holds; the store is reached only through folders whose entries no one else may "
      "rename\n"))
      << result.stderrText;
}

// The report's own folder is judged as every folder on its way is: where
// someone else may rename what it holds, they could put a file of theirs in
// place of the run's before the run renames it, and the run would say it
// wrote the machine's number. A sticky folder, as /tmp, is fine.
TEST_F(PlacesByIdentityPosixTest, AReportFolderOthersMayRenameEntriesInIsRefused) {
  const std::string rule =
      "; a path is followed only through folders whose entries no one else may rename\n";
  for (const auto& [mode, why] : std::vector<std::pair<fs::perms, std::string>>{
           {fs::perms(0777), " is a folder others may write in (mode 777, not sticky), where anyone "
                             "may rename what it holds"},
           {fs::perms(0775), " is a folder others may write in (mode 775, not sticky), where anyone "
                             "may rename what it holds"},
           {fs::perms(01777), ""}}) {
    SCOPED_TRACE(why);
    fs::remove_all(elsewhere / "drop");
    fs::create_directory(elsewhere / "drop");
    fs::permissions(elsewhere / "drop", mode);
    const std::string report = elsewhere / "drop/report.txt";
    const ProcessResult result = RunWith(Root(), report);
    if (why.empty()) {
      EXPECT_EQ(result.status, 0) << result.stderrText;
      EXPECT_TRUE(std::regex_match(ReadFileBytes(report), kSerialLine));
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.stderrText, "Write output file '" + report +
                                       "' Error\n\nserialno: cannot write the report '" + report +
                                       "': " + (elsewhere / "drop") + why + rule);
      EXPECT_EQ(EntriesOf(elsewhere / "drop"), std::vector<std::string>{});
    }
  }
}

// The store's own files are known by device and inode together: a file on
// another file system that has the value's inode number is not the value,
// and a report written through it is written.
TEST_F(PlacesByIdentityPosixTest, AFileWithTheValuesInodeNumberElsewhereIsNotTheValue) {
  SKIP_UNLESS(MountNamespace);
  // Two fresh tmpfs number their inodes alike: the store on one, a file of
  // the same number on the other.
  const ProcessResult result = RunProcess(
      {{"/usr/bin/timeout", "20", "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
        "-c",
        "set -e; mkdir a b; mount -t tmpfs -o mode=0755 t a; mount -t tmpfs -o mode=0755 t b; "
        "SERIALNO_REGISTRY_ROOT=$PWD/a/store \"$0\" first.txt; "
        "inode=$(stat -c %i a/store/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/"
        "EncodedSerialNumber); n=0; while [ \"$(stat -c %i b/f$n 2>/dev/null || echo 0)\" != "
        "\"$inode\" ] && [ $n -lt 100 ]; do n=$((n + 1)); : >b/f$n; done; "
        "[ \"$(stat -c %i b/f$n)\" = \"$inode\" ] || { echo no such inode; exit 0; }; set +e; "
        "SERIALNO_REGISTRY_ROOT=$PWD/a/store \"$0\" - 1<>b/f$n; echo \"status $?\"; cat b/f$n",
        ProgramBesideTests("serialno")},
       folder.Path().string(),
       {}});
  if (result.stdoutText == "no such inode\n") GTEST_SKIP() << "tmpfs numbers inodes otherwise";
  ASSERT_EQ(result.status, 0) << result.stderrText;
  const std::string line = ReadFileBytes(folder / "first.txt");
  EXPECT_EQ(result.stdoutText, "status 0\n" + line) << result.stderrText;
}

}  // namespace
