// The report goes only where it was asked: the POSIX program run as root
// against report paths a hostile user prepared, the store's own files, the
// run's standard streams, and signals and limits at the report's write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "tests/e2e/StracePosix.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/ProgramRunPosix.h"
#include "tests/support/StoreLayoutPosix.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

const std::regex kSerialLine("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n");

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ReportPathsPosixTest : public ProgramRunPosix {
 protected:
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
  ProcessResult Shell(const std::string& script, std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"/bin/sh", "-c", script, ProgramBesideTests("serialno")});
    return Command(args);
  }

  // Which of a run's openat calls in the test folder makes the temporary
  // file beside `report` (in the test folder, named from it), counted once
  // on this very program over a report holding another line: confined to
  // the folder, the count holds however the program was built. 0 when none
  // did.
  int TempFileCall(const std::string& report) const {
    const std::string log =
        fs::temp_directory_path() / ("serialno-openat-" + std::to_string(getpid()));
    WriteFileBytes(report, "an older line\n");
    std::vector<std::string> counted =
        Traced({"-P", fs::canonical(folder.Path()).string(), "-e", "trace=openat"}, log);
    counted.insert(counted.end(),
                   {ProgramBesideTests("serialno"), fs::path(report).filename().string()});
    int creating = 0;
    if (Command(counted).status == 0) {
      std::ifstream calls(log);
      int seen = 0;
      for (std::string call; std::getline(calls, call) && creating == 0;) {
        ++seen;
        if (call.find(".serialno.tmp-") != std::string::npos) creating = seen;
      }
    }
    fs::remove(log);
    return creating;
  }

  TempFolder elsewhere;  // root's files, which no report may reach
};

// A link in the folder part of the path, made by another user in a folder
// of theirs, leads a root run nowhere: not into root's files, not into the
// store. A link root made is followed as ever.
TEST_F(ReportPathsPosixTest, ALinkAUserPlantedInThePathsFoldersLeadsNowhere) {
  SKIP_UNLESS(Root);
  ASSERT_EQ(chown(folder.Path().c_str(), kNobody, kNobody), 0);
  const std::string victim = elsewhere / "passwd";
  WriteFileBytes(victim, "root:x:0:0\n");
  fs::create_symlink(elsewhere.Path(), folder / "d");
  lchown((folder / "d").c_str(), kNobody, kNobody);
  const ProcessResult planted = Run({"d/passwd"});
  EXPECT_EQ(planted.status, 2);
  EXPECT_EQ(planted.stderrText,
            "Write output file 'd/passwd' Error\n\nserialno: cannot write the report 'd/passwd': "
            "d is a symbolic link owned by uid 65534; a path is followed only through links and "
            "folders of root or of this run's user\n");
  EXPECT_EQ(ReadFileBytes(victim), "root:x:0:0\n");
  EXPECT_EQ(Entries(elsewhere.Path()), std::vector<std::string>{"passwd"});

  // The same link made by root in root's folder: the admin's own, followed.
  ASSERT_EQ(chown(folder.Path().c_str(), 0, 0), 0);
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
    const ProcessResult attached =
        RunProcess({{"/usr/sbin/losetup", "-f", "--show", image}, "", {}});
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
  SKIP_UNLESS(Root);
  // Open to nobody as /tmp is: sticky, so only what they made is theirs to move.
  fs::permissions(folder.Path(), fs::perms(01777));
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
  SKIP_UNLESS(Strace);
  ASSERT_EQ(Run({"report.txt"}).status, 0);
  const std::string line = ReadFileBytes(folder / "report.txt");
  const std::string inFolder = fs::canonical(folder.Path()).string();
  const int creating = TempFileCall(folder / "report.txt");
  ASSERT_GT(creating, 0) << "no temporary file was made";
  for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"}) {
    SCOPED_TRACE(signal);
    WriteFileBytes(folder / "report.txt", "an older line\n");
    // The signal comes as the temporary file is made.
    std::vector<std::string> args = Traced(
        {"-P", inFolder, "-e", "trace=openat", "-e",
         std::string("inject=openat:signal=") + signal + ":when=" + std::to_string(creating)});
    args.insert(args.end(), {ProgramBesideTests("serialno"), "report.txt"});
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
  EXPECT_EQ(result.stdoutText,
            "Write output file 'report.txt' Error\n\n"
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

// Another user's process, ended with the object: it runs `body` as nobody
// until then, and stops by itself after a minute in any case.
class AsNobody {
 public:
  explicit AsNobody(const std::function<void()>& body) {
    child_ = fork();
    if (child_ == 0) {
      alarm(60);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      body();
      _exit(0);
    }
  }
  ~AsNobody() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }

 private:
  pid_t child_ = -1;
};

// `words` as sh reads them back, each quoted, with a space after each.
std::string ShellWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += "'" + word + "' ";
  return line;
}

void OwnedByNobody(const std::string& path) {
  ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
}

// A ".." after a folder another user owns leads wherever they moved it:
// here a user swaps their folder b, again and again, with one of theirs in a
// sticky folder where root keeps a file by the report's name. Whatever the
// timing, root's file stays: a path through the user's folders is refused.
TEST_F(ReportPathsPosixTest, ADotDotAfterAFolderAUserKeepsSwappingLeadsNowhereElse) {
  SKIP_UNLESS(SecondUser);
  ASSERT_EQ(Run({"first.txt"}).status, 0);
  const std::string line = ReadFileBytes(folder / "first.txt");
  const std::string sticky = folder / "sticky";
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms(01777));
  WriteFileBytes(sticky + "/report", "root's own\n");
  for (const char* made : {"/u", "/u/a", "/u/a/b", "/x"}) {
    fs::create_directory(sticky + made);
    OwnedByNobody(sticky + made);
  }
  const std::string b = sticky + "/u/a/b";
  const std::string x = sticky + "/x";
  // Deep below b and back: the longer the walk stays inside b, the likelier
  // a swap falls within it.
  std::string down;
  std::string up;
  for (int level = 0; level < 40; ++level) {
    down += "/d";
    up += "/..";
  }
  fs::create_directories(b + down);
  for (std::string at = b + down; at != b; at = fs::path(at).parent_path()) OwnedByNobody(at);
  {
    const AsNobody swapping([&] {
      for (;;) renameat2(AT_FDCWD, b.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE);
    });
    for (int run = 0; run < 300; ++run) {
      // By the whole path, and from the user's folder as the working folder.
      const ProcessResult result =
          run % 2 == 0 ? Run({b + down + up + "/../report"})
                       : RunProcess({{"/usr/bin/timeout", "10", ProgramBesideTests("serialno"),
                                      "a/b" + down + up + "/../report"},
                                     sticky + "/u",
                                     store.Environment()});
      ASSERT_EQ(result.status, 2) << result.stderrText;
      ASSERT_EQ(ReadFileBytes(sticky + "/report"), "root's own\n") << "run " << run;
    }
  }  // the swapping ends here
  EXPECT_FALSE(fs::exists(sticky + "/u/a/report"));
  EXPECT_EQ(Entries(sticky).size(), 45u) << "report, u, u/a, u/a/b, x, and b's own";
}

// A ".." is taken only out of a folder that no one but root and this run's
// user can move: one in a folder of theirs that others may not write (or,
// when it is root's, that is sticky), and no step is taken into a folder
// another user may rename, whoever owns it: the report's path is refused
// there, saying which folder and why.
TEST_F(ReportPathsPosixTest, ADotDotOrAStepOutOfAFolderOthersMayMoveIsRefused) {
  SKIP_UNLESS(Root);
  fs::create_directories(folder / "u/b");
  fs::create_directories(folder / "u/rb");
  OwnedByNobody(folder / "u");
  OwnedByNobody(folder / "u/b");
  fs::create_directory_symlink(folder / "u", folder / "link");
  fs::create_directories(folder / "open/loose");  // root's, in a folder anyone may write
  fs::permissions(folder / "open", fs::perms(0777));
  fs::create_directory_symlink(folder / "open/loose", folder / "looselink");
  fs::create_directories(folder / "kept/r");
  fs::permissions(folder / "kept", fs::perms(0755));
  fs::create_directory_symlink(folder / "kept/r", folder / "rootlink");
  fs::create_directories(folder / "sticky/r");
  fs::permissions(folder / "sticky", fs::perms(01777));
  fs::create_directory_symlink(folder / "sticky/r", folder / "stickylink");
  const std::string rule =
      "; a path is followed only through folders whose entries no one else "
      "may rename";
  const std::string userFolder = folder /
                                     "u is a folder owned by uid 65534 in a folder others may "
                                     "write in (mode 1777), where its owner may rename it" +
                                 rule;
  const struct {
    const char* situation;
    std::string report;
    std::string refused;  // empty: written
  } cases[] = {
      {"out of a user's folder, through root's link", "link/b/../report.txt", userFolder},
      {"out of a user's folder", folder / "u/b/../report.txt", userFolder},
      {"out of root's folder in a user's folder", "link/rb/../report.txt", userFolder},
      {"out of root's folder in a folder anyone may write", "looselink/../report.txt",
       folder / "open is a folder others may write in (mode 777, not sticky), where anyone may "
                "rename what it holds" +
           rule},
      {"out of root's folder, through root's link", "rootlink/../r/report.txt", ""},
      {"out of root's folder", folder / "kept/r/../r/new.txt", ""},
      {"out of root's folder in root's sticky folder", "stickylink/../r/report.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    const ProcessResult result = Run({c.report});
    if (c.refused.empty()) {
      EXPECT_EQ(result.status, 0) << result.stderrText;
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.stderrText, "Write output file '" + c.report +
                                       "' Error\n\nserialno: cannot write the report '" + c.report +
                                       "': " + c.refused + "\n");
    }
  }
  EXPECT_FALSE(fs::exists(folder / "u/report.txt"));
  EXPECT_FALSE(fs::exists(folder / "report.txt"));
  EXPECT_FALSE(fs::exists(folder / "open/report.txt"));
  for (const char* made : {"kept/r/report.txt", "kept/r/new.txt", "sticky/r/report.txt"}) {
    EXPECT_TRUE(std::regex_match(ReadFileBytes(folder / made), kSerialLine)) << made;
  }
}

// Names a user took beside the report, even the very names this run would
// pick first, or every name it tries: the run takes another name or fails,
// and never writes through the report in place, nor removes the user's files.
TEST_F(ReportPathsPosixTest, TemporaryNamesAUserTookAreNeverWrittenNorRemoved) {
  SKIP_UNLESS(SecondUser);
  ASSERT_EQ(Run({"first.txt"}).status, 0);
  const std::string line = ReadFileBytes(folder / "first.txt");
  fs::remove(folder / "first.txt");
  // Open to nobody as /tmp is: sticky, so only what they made is theirs to move.
  fs::permissions(folder.Path(), fs::perms(01777));
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // As nobody, with the pid the program will have: the shell's, which exec keeps.
  const std::string plant =
      "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '"
      "for n in $(seq 0 $2); do set -- \"$@\" .serialno.tmp-$1-$n; done; shift 2; mkdir \"$@\"' "
      "- $$ \"$1\" && setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '"
      "for n in $(seq 0 $2); do set -- \"$@\" .serialno.tmp-$1-$n; done; shift 2; touch \"$@\"' "
      "- " +
      std::to_string(gone) + " \"$1\"; ";
  const int creating = TempFileCall(folder / "report.txt");
  ASSERT_GT(creating, 0) << "no temporary file was made";
  const std::string log = elsewhere / "openat.log";
  const auto taking = [&](const std::string& when) {
    return ShellWords(Traced({"-P", fs::canonical(folder.Path()).string(), "-e", "trace=openat",
                              "-e", "inject=openat:error=EEXIST:when=" + when},
                             log));
  };
  const struct {
    const char* situation;
    int planted;
    std::string prefix;
    bool linked;  // the report is a second name of root's file elsewhere
    int status;
  } cases[] = {
      {"the first name", 0, "", true, 0},
      {"a flood of names", 999, "", true, 0},
      {"the first name it tries, taken meanwhile", 0, taking(std::to_string(creating)), true, 0},
      {"every name it tries", 0, taking("1+"), false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    const std::string victim = elsewhere / "victim";
    WriteFileBytes(victim, "root's own, longer than any report line, so a torn write shows\n");
    fs::remove(folder / "report.txt");
    if (c.linked) {
      fs::create_hard_link(victim, folder / "report.txt");
    } else {
      fs::copy_file(victim, folder / "report.txt");
    }
    const ProcessResult result =
        Shell(plant + "exec " + c.prefix + "\"$0\" report.txt 2>&1", {std::to_string(c.planted)});
    EXPECT_EQ(result.status, c.status) << result.stdoutText;
    EXPECT_EQ(ReadFileBytes(victim),
              "root's own, longer than any report line, so a torn write shows\n");
    EXPECT_EQ(ReadFileBytes(folder / "report.txt"), c.status == 0 ? line : ReadFileBytes(victim))
        << "written in place";
    if (c.status == 2) {
      EXPECT_NE(result.stdoutText.find("File exists"), std::string::npos) << result.stdoutText;
      // Not even tried: the report is never opened to be written in place.
      const std::string calls = ReadFileBytes(log);
      EXPECT_EQ(calls.find("\"report.txt\", O_WRONLY"), std::string::npos) << calls;
    }
    // Nobody's names stay, theirs to remove: a live pid's and a dead one's.
    std::size_t taken = 0;
    for (const std::string& name : Entries(folder.Path()))
      taken += name.rfind(".serialno.tmp-", 0) == 0;
    EXPECT_EQ(taken, 2u * (c.planted + 1)) << "a user's file was removed, or one was left";
    for (const std::string& name : Entries(folder.Path())) {
      if (name.rfind(".serialno.tmp-", 0) == 0) fs::remove(folder / name);
    }
  }
}

// `script` run by sh in a mount namespace of its own, with the program as $0
// and the store at `root`, also as $1: what it mounts is gone when it ends.
ProcessResult InOwnMounts(const std::string& folder, const std::string& root,
                          const std::string& script) {
  return RunProcess({{"/usr/bin/timeout", "10", "/usr/bin/unshare", "-m", "--propagation",
                      "private", "/bin/sh", "-c", script, ProgramBesideTests("serialno"), root},
                     folder,
                     {{"SERIALNO_REGISTRY_ROOT", root}}});
}

// The store is known by what it is, not by how a path spells it: a view of
// its folders from elsewhere (a bind mount, a link) leads nowhere into it,
// whether those folders were there before the run or the run made them.
TEST_F(ReportPathsPosixTest, TheStoreSeenFromElsewhereIsStillTheStore) {
  SKIP_UNLESS(MountNamespace);
  fs::create_directory(folder / "view");
  const struct {
    const char* situation;
    std::string root;  // of the store, below the fixture's
    std::string script;
    std::string report;
    bool storedBefore;
    int status;
  } cases[] = {
      {"the key folder bound elsewhere", "",
       "mount --bind \"$1\"" + std::string("/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV view"),
       "view/EncodedSerialNumber", true, 3},
      {"the store's root bound elsewhere", "", "mount --bind \"$1\" view", "view/.lock", true, 3},
      {"the store's root bound, a missing key folder", "", "mount --bind \"$1\" view",
       "view/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/x/report.txt", true, 3},
      {"the store's root bound before the store is made", "", "mount --bind \"$1\" view",
       "view/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber", false, 3},
      // Only the run makes the folders these lead into: told at the write.
      {"a folder above a store not yet made, bound", "/inner",
       "mount --bind \"$(dirname \"$1\")\" view",
       "view/inner/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/"
       "EncodedSerialNumber",
       false, 2},
      {"root's link to a key folder not yet made", "/inner",
       "ln -sfn \"$1\"/HKEY_LOCAL_MACHINE/"
       "SOFTWARE/MICROSOFT/KIRV view/key",
       "view/key/EncodedSerialNumber", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    const std::string root = Root() + c.root;
    fs::remove_all(Root());
    fs::create_directory(Root());
    if (c.storedBefore) {
      ASSERT_EQ(RunProcess({{ProgramBesideTests("serialno"), "before.txt"},
                            folder.Path().string(),
                            {{"SERIALNO_REGISTRY_ROOT", root}}})
                    .status,
                0);
    }
    const std::string stored = ReadFileBytes(ValueFileIn(root));
    const ProcessResult result = InOwnMounts(folder.Path().string(), root,
                                             "set -e; " + c.script + "; exec \"$0\" " + c.report);
    EXPECT_EQ(result.status, c.status);
    if (c.status == 3) {
      EXPECT_EQ(result.stderrText, "serialno: the report '" + c.report +
                                       "' lies inside the store; nothing was done.\n");
      EXPECT_EQ(ReadFileBytes(ValueFileIn(root)), stored);
    } else {
      EXPECT_EQ(result.stderrText, "Write output file '" + c.report +
                                       "' Error\n\nserialno: cannot "
                                       "write the report '" +
                                       c.report + "': the report would lie inside the store\n");
    }
    // What the store keeps is whole: a later run reports it as it is.
    const std::string kept = ReadFileBytes(ValueFileIn(root));
    const ProcessResult later = RunProcess({{ProgramBesideTests("serialno"), "later.txt"},
                                            folder.Path().string(),
                                            {{"SERIALNO_REGISTRY_ROOT", root}}});
    EXPECT_EQ(later.status, 0) << later.stderrText;
    if (!kept.empty()) {
      EXPECT_EQ(ReadFileBytes(ValueFileIn(root)), kept);
    }
    fs::remove(folder / "view/key");
  }
}

// A link root made on the store's way is the store's as much as its
// folders are: a report in its place would cut the store off.
TEST_F(ReportPathsPosixTest, ALinkOnTheStoresWayIsNoPlaceForTheReport) {
  const fs::path root(Root());
  fs::create_directory_symlink(root, elsewhere / "store");
  fs::create_directory_symlink(root.parent_path(), elsewhere / "above");
  const struct {
    std::string storeRoot;  // as the run is given it
    std::string report;
  } cases[] = {
      {elsewhere / "store", elsewhere / "store"},
      {(fs::path(elsewhere / "above") / root.filename()).string(), elsewhere / "above"},
      {"store", "store"},  // from the working folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"SERIALNO_REGISTRY_ROOT", c.storeRoot}};
    const auto run = [&](const std::string& report) {
      return RunProcess({{"/usr/bin/timeout", "10", ProgramBesideTests("serialno"), report},
                         elsewhere.Path().string(),
                         environment});
    };
    ASSERT_EQ(run("before.txt").status, 0);
    const std::string stored = ReadFileBytes(ValueFile());
    const ProcessResult result = run(c.report);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stderrText,
              "serialno: the report '" + c.report + "' lies inside the store; nothing was done.\n");
    EXPECT_TRUE(fs::is_symlink(fs::path(elsewhere.Path()) / c.report));
    const ProcessResult later = run("later.txt");
    EXPECT_EQ(later.status, 0) << later.stderrText;
    EXPECT_EQ(ReadFileBytes(elsewhere / "later.txt"), ReadFileBytes(elsewhere / "before.txt"));
    EXPECT_EQ(ReadFileBytes(ValueFile()), stored);
  }
}

// A descriptor named as the report is written through as it was opened,
// unless it is open on what the store keeps, however the path spells it.
TEST_F(ReportPathsPosixTest, AStreamOpenOnTheStoresOwnFileIsRefused) {
  ASSERT_EQ(Run({"report.txt"}).status, 0);
  const std::string stored = ReadFileBytes(ValueFile());
  for (const std::string opened : {"/dev/fd/3 3<>\"$1\"", "/proc/self/fd/3 3>>\"$1\"",
                                   "//dev//fd/./3 3<>\"$1\"", "/dev/fd/4 4<>\"$2\""}) {
    SCOPED_TRACE(opened);
    const ProcessResult result = Shell("exec \"$0\" " + opened, {ValueFile(), LockFileIn(Root())});
    const std::string report = opened.substr(0, opened.find(' '));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stderrText,
              "serialno: the report '" + report + "' lies inside the store; nothing was done.\n");
    EXPECT_EQ(ReadFileBytes(ValueFile()), stored);
  }
}

// The run's streams are told by their names however the path spells them:
// here /dev is a file system of the test's own, and its links stay as made.
TEST_F(ReportPathsPosixTest, TheStandardStreamsAreTheirsHoweverSpelledAndDevIsLeftAlone) {
  SKIP_UNLESS(MountNamespace);
  ASSERT_EQ(Run({"report.txt"}).status, 0);
  const std::string line = ReadFileBytes(folder / "report.txt");
  const ProcessResult result = InOwnMounts(
      folder.Path().string(), Root(),
      "mount -t tmpfs t /dev && ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/kcore /dev/core"
      " && echo made >/dev/made && for p in //dev/stdout /dev//stdout /dev/./stdout "
      "/dev/../dev/stdout /dev/core /dev/made; do \"$0\" \"$p\" 2>&1; echo \"status $?\"; "
      "[ -L /dev/stdout ] && [ -L /dev/core ] && cat /dev/made; done");
  EXPECT_EQ(result.status, 0);
  std::string expected;
  for (int spelling = 0; spelling < 4; ++spelling) expected += line + "status 0\nmade\n";
  for (const char* kept : {"/dev/core", "/dev/made"}) {
    expected += std::string("Write output file '") + kept +
                "' Error\n\nserialno: cannot write "
                "the report '" +
                kept +
                "': what /dev holds is the system's, never replaced by a "
                "report\nstatus 2\nmade\n";
  }
  EXPECT_EQ(result.stdoutText, expected);
}

// Out of descriptors, the run says so: the store check never takes a
// failure to look for the store being there.
TEST_F(ReportPathsPosixTest, OutOfDescriptorsTheRunSaysWhy) {
  // A sanitizer's runtime, loaded before main, needs descriptors of its own.
  if (Shell("ulimit -n 3; exec \"$0\" --version").status != 0) {
    GTEST_SKIP() << Missing(Prerequisite::FewDescriptors);
  }
  fs::create_directory(folder / "d");
  const struct {
    const char* limit;
    bool firstRun;
  } cases[] = {{"3", false}, {"4", false}, {"5", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    fs::remove_all(KeyFolder());
    if (!c.firstRun) {
      ASSERT_EQ(Run({"report.txt"}).status, 0);
    }
    const ProcessResult result =
        Shell(std::string("ulimit -n ") + c.limit + "; exec \"$0\" d/report.txt");
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.stderrText.find("Too many open files"), std::string::npos)
        << result.stderrText;
    EXPECT_EQ(result.stderrText.find("would lie inside the store"), std::string::npos);
    EXPECT_EQ(result.stderrText.find("lies inside the store;"), std::string::npos);
  }
  EXPECT_EQ(Shell("ulimit -n 3; exec \"$0\" d/report.txt").stderrText,
            "serialno: cannot tell whether the report 'd/report.txt' lies inside the store (Too "
            "many open files); nothing was done.\n");
}

// Where no file can be made beside the report, the report is overwritten in
// place: an ending signal then waits until it is whole, not torn.
TEST_F(ReportPathsPosixTest, AnEndingSignalWaitsForAnInPlaceOverwrite) {
  SKIP_UNLESS(SecondUser);
  SKIP_UNLESS(Strace);
  ASSERT_EQ(Run({"line.txt"}).status, 0);
  const std::string line = ReadFileBytes(folder / "line.txt");
  fs::permissions(folder.Path(), fs::perms(0755));  // nobody may write the report only
  const std::string report = folder / "report.txt";
  for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"}) {
    SCOPED_TRACE(signal);
    WriteFileBytes(report, std::string(200, 'x') + "\n");
    ASSERT_EQ(chown(report.c_str(), kNobody, kNobody), 0);
    std::vector<std::string> args =
        Traced({"-P", report, "-e", "trace=write", "-e",
                std::string("inject=write:signal=") + signal + ":when=1"});
    args.insert(args.end(), {ProgramOtherUsersReach("serialno"), report});
    args.insert(args.begin(), {"/usr/bin/timeout", "10"});
    const ProcessResult result =
        RunProcess({args, folder.Path().string(), store.Environment(), true});
    EXPECT_GT(result.status, 128) << "not ended by the signal: " << result.stderrText;
    EXPECT_EQ(ReadFileBytes(report), line);
  }
}
}  // namespace
