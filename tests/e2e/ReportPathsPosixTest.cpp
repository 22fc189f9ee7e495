// The report goes only where it was asked: the POSIX program run as root
// against report paths a hostile user prepared, the store's own files, the
// run's standard streams, and signals and limits at the report's write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/StracePosix.h"
#include "tests/support/Process.h"
#include "tests/support/StoreFixture.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
const std::regex kSerialLine("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n");

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ReportPathsPosixTest : public ::testing::Test {
 protected:
  ReportPathsPosixTest() { fs::permissions(folder.Path(), fs::perms::all); }

  std::string Root() const { return store.Environment().front().second; }
  std::string KeyFolder() const { return Root() + "/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV"; }
  // `command` in the test folder, bounded in time: a run that waits for a
  // reader that never comes fails the test instead of holding it up.
  ProcessResult Command(std::vector<std::string> command) const {
    command.insert(command.begin(), {"/usr/bin/timeout", "10"});
    return RunProcess({command, folder.Path().string(), store.Environment()});
  }
  ProcessResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), ProgramBesideTests("serialno"));
    return Command(args);
  }
  // `script` run by sh with the program as $0, for redirections and limits.
  ProcessResult Shell(const std::string& script) const {
    return Command({"/bin/sh", "-c", script, ProgramBesideTests("serialno")});
  }

  StoreFixture store;
  TempFolder folder;
  TempFolder elsewhere;  // root's files, which no report may reach
};

// A link in the folder part of the path, made by another user in a folder
// of theirs, leads a root run nowhere: not into root's files, not into the
// store. A link root made is followed as ever.
TEST_F(ReportPathsPosixTest, ALinkAUserPlantedInThePathsFoldersLeadsNowhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chown(folder.Path().c_str(), kNobody, kNobody), 0);
  const std::string victim = elsewhere / "passwd";
  WriteFileBytes(victim, "root:x:0:0\n");
  fs::create_symlink(elsewhere.Path(), folder / "d");
  lchown((folder / "d").c_str(), kNobody, kNobody);
  const ProcessResult planted = Run({"d/passwd"});
  EXPECT_EQ(planted.status, 2);
  EXPECT_EQ(planted.stderrText,
            "Write output file 'd/passwd' Error\n\nserialno: cannot write the report 'd/passwd': "
            "the path passes through a link another user made\n");
  EXPECT_EQ(ReadFileBytes(victim), "root:x:0:0\n");
  EXPECT_EQ(Entries(elsewhere.Path()), std::vector<std::string>{"passwd"});

  // The same link made by root: the admin's own, followed.
  fs::remove(folder / "d");
  fs::create_symlink(elsewhere.Path(), folder / "d");
  EXPECT_EQ(Run({"d/report.txt"}).status, 0);
  EXPECT_TRUE(std::regex_match(ReadFileBytes(elsewhere / "report.txt"), kSerialLine));
}

// A loop device over a file of the test's own, detached when it goes.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    WriteFileBytes(image, std::string(64 * 1024, 'D'));
    const ProcessResult attached = RunProcess({{"/usr/sbin/losetup", "-f", "--show", image}, "", {}});
    if (attached.status == 0) path_ = attached.stdoutText.substr(0, attached.stdoutText.find('\n'));
  }
  ~LoopDevice() {
    if (!path_.empty()) RunProcess({{"/usr/sbin/losetup", "-d", path_}, "", {}});
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// An ordinary user who owns the folder where root runs the tool plants a
// link at the report path: root's run replaces the link, and what it points
// at stays as it was.
TEST_F(ReportPathsPosixTest, ALinkAUserPlantedLeadsTheReportNowhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chown(folder.Path().c_str(), kNobody, kNobody), 0);
  const std::string secret = elsewhere / "shadow";
  WriteFileBytes(secret, "root:secret\n");
  const LoopDevice disk(elsewhere / "disk.img");
  const std::string fifo = elsewhere / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> targets = {"/proc/self/root" + secret, secret, fifo, "/dev/full"};
  if (!disk.Path().empty()) targets.push_back(disk.Path());
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string report = folder / "serialno.txt";
    fs::remove(report);
    fs::create_symlink(target, report);
    lchown(report.c_str(), kNobody, kNobody);
    const ProcessResult result = Run({});
    EXPECT_EQ(result.status, 0) << result.stderrText;
    // Checked first: reading through a link to the FIFO would wait forever.
    const bool replaced = fs::is_regular_file(fs::symlink_status(report));
    EXPECT_TRUE(replaced);
    if (replaced) {
      EXPECT_TRUE(std::regex_match(ReadFileBytes(report), kSerialLine));
    }
  }
  EXPECT_EQ(ReadFileBytes(secret), "root:secret\n");
  const std::string image = ReadFileBytes(elsewhere / "disk.img");
  EXPECT_EQ(image.find_first_not_of('D'), std::string::npos) << image.substr(0, 80);
}

// A FIFO named directly: without a reader the run fails at once; a reader
// gets the line.
TEST_F(ReportPathsPosixTest, AFifoIsWrittenOnlyWhenSomeoneReadsIt) {
  const std::string fifo = folder / "serialno.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const ProcessResult unread = Run({});
  EXPECT_EQ(unread.status, 2) << "124 means it waited for a reader";
  EXPECT_EQ(unread.stderrText,
            "Write output file './serialno.txt' Error\n\n"
            "serialno: cannot write the report './serialno.txt': No such device or address\n");

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const ProcessResult read = Run({fifo});
  std::string got(200, '\0');
  got.resize(std::max<ssize_t>(::read(reader, got.data(), got.size()), 0));
  close(reader);
  EXPECT_EQ(read.status, 0) << read.stderrText;
  EXPECT_TRUE(std::regex_match(got, kSerialLine)) << got;
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A report path that resolves into the store would destroy what it keeps: it
// is refused before the store is read, and the store stays exactly as it was.
TEST_F(ReportPathsPosixTest, AReportInsideTheStoreIsRefusedAndTouchesNothing) {
  ASSERT_EQ(Run({"report.txt"}).status, 0);
  const std::string value = KeyFolder() + "/EncodedSerialNumber";
  fs::create_directory_symlink(KeyFolder(), folder / "key");
  const std::string stored = ReadFileBytes(value);
  const std::vector<std::string> before = Entries(Root());
  const std::string relative = fs::relative(value, folder.Path()).string();
  for (const std::string& path :
       {value, Root() + "/.lock", KeyFolder(), Root(), Root() + "/", folder / "key/new.txt",
        relative, KeyFolder() + "/../KIRV/EncodedSerialNumber", KeyFolder() + "/missing/x"}) {
    SCOPED_TRACE(path);
    const ProcessResult result = Run({path});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stderrText,
              "serialno: the report '" + path + "' lies inside the store; nothing was done.\n");
    EXPECT_EQ(ReadFileBytes(value), stored);
    EXPECT_EQ(Entries(Root()), before);
  }

  // Nor on a first run, before the store's folders are made.
  fs::remove_all(Root());
  fs::create_directory(Root());
  const ProcessResult first = Run({value});
  EXPECT_EQ(first.status, 3);
  EXPECT_EQ(Entries(Root()), std::vector<std::string>{});
  // Beside the store is not inside it.
  EXPECT_EQ(Run({Root() + "-report.txt"}).status, 0);
  fs::remove(Root() + "-report.txt");
}

// The run's standard streams, named by their text, are written as "-" would
// write them, whatever they lead to.
TEST_F(ReportPathsPosixTest, TheStandardStreamsAreWrittenAsTheyWereOpened) {
  ASSERT_EQ(Run({"report.txt"}).status, 0);
  const std::string line = ReadFileBytes(folder / "report.txt");
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(name);
    const ProcessResult toFile = Run({name});
    EXPECT_EQ(toFile.status, 0);
    EXPECT_EQ(toFile.stdoutText, line);

    // Appended to a log, which keeps its earlier lines.
    WriteFileBytes(folder / "boot.log", "earlier line\n");
    const ProcessResult appended = Shell(std::string("exec \"$0\" ") + name + " >>boot.log");
    EXPECT_EQ(appended.status, 0) << appended.stderrText;
    EXPECT_EQ(ReadFileBytes(folder / "boot.log"), "earlier line\n" + line);

    const ProcessResult piped = Shell(std::string("\"$0\" ") + name + " | cat");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.stdoutText, line);
  }
  // Into a socket, as a service's standard output is the journal's.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    for (const auto& [name, value] : store.Environment()) setenv(name.c_str(), value.c_str(), 1);
    const std::string program = ProgramBesideTests("serialno");
    execl(program.c_str(), program.c_str(), "/dev/stdout", nullptr);
    _exit(127);
  }
  close(ends[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, line);
}

// A signal that ends the run while the report is being written must not
// leave a temporary file: the report is whole, and then the run ends.
TEST_F(ReportPathsPosixTest, EndingSignalsAtTheReportsWriteLeaveNoTemporaryFile) {
  if (!CanTrace()) GTEST_SKIP() << "needs strace";
  ASSERT_EQ(Run({"report.txt"}).status, 0);
  const std::string line = ReadFileBytes(folder / "report.txt");
  // Which of the run's calls in the report's folder makes the temporary
  // file, counted once on this very program: confined to the folder, the
  // count holds however the program was built.
  const std::string inFolder = fs::canonical(folder.Path()).string();
  const std::string log = fs::temp_directory_path() / ("serialno-openat-" + std::to_string(getpid()));
  WriteFileBytes(folder / "report.txt", "an older line\n");
  std::vector<std::string> counted = Traced({"-P", inFolder, "-e", "trace=openat"}, log);
  counted.insert(counted.end(), {ProgramBesideTests("serialno"), folder / "report.txt"});
  ASSERT_EQ(Command(counted).status, 0);
  int creating = 0;
  {
    std::ifstream calls(log);
    int seen = 0;
    for (std::string call; std::getline(calls, call) && creating == 0;) {
      ++seen;
      if (call.find(".serialno.tmp-") != std::string::npos) creating = seen;
    }
  }
  fs::remove(log);
  ASSERT_GT(creating, 0) << "no temporary file was made";
  for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"}) {
    SCOPED_TRACE(signal);
    WriteFileBytes(folder / "report.txt", "an older line\n");
    // The signal comes as the temporary file is made.
    std::vector<std::string> args =
        Traced({"-P", inFolder, "-e", "trace=openat", "-e",
                std::string("inject=openat:signal=") + signal + ":when=" + std::to_string(creating)});
    args.insert(args.end(), {ProgramBesideTests("serialno"), folder / "report.txt"});
    const ProcessResult result = Command(args);
    EXPECT_GT(result.status, 128) << "not ended by the signal";
    EXPECT_EQ(ReadFileBytes(folder / "report.txt"), line);
    EXPECT_EQ(Entries(folder.Path()), std::vector<std::string>{"report.txt"});
  }
}

// Output the run may not write fails, rather than ending the run unseen.
TEST_F(ReportPathsPosixTest, AFileSizeLimitIsAFailedWrite) {
  ASSERT_EQ(Run({"report.txt"}).status, 0);
  WriteFileBytes(folder / "report.txt", "an older line\n");
  // Standard error and the status through a pipe, which the limit spares.
  const ProcessResult result =
      Shell("out=$( (ulimit -f 0; \"$0\" report.txt 2>&1; echo \"status $?\") ); echo \"$out\"");
  EXPECT_EQ(result.stdoutText, "Write output file 'report.txt' Error\n\n"
            "serialno: cannot write the report 'report.txt': File too large\nstatus 2\n")
      << "status 153 is death by SIGXFSZ";
  EXPECT_EQ(ReadFileBytes(folder / "report.txt"), "an older line\n");
  EXPECT_EQ(Entries(folder.Path()), std::vector<std::string>{"report.txt"});
}

TEST_F(ReportPathsPosixTest, HelpOrVersionThatCannotBeWrittenFails) {
  for (const char* script : {"exec \"$0\" --help >/dev/full", "exec \"$0\" --version >/dev/full",
                             "exec \"$0\" --help >&-", "exec \"$0\" -V >&-"}) {
    SCOPED_TRACE(script);
    const ProcessResult result = Shell(script);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stderrText.rfind("serialno: cannot write to standard output: ", 0), 0u)
        << result.stderrText;
  }
  EXPECT_FALSE(store.KeyExists());
  EXPECT_EQ(Entries(folder.Path()), std::vector<std::string>{});
}

}  // namespace
