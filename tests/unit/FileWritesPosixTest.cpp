// How a file is replaced on POSIX and how what killed runs left is found:
// a temporary name someone really took, a file being written at each step
// while a clean-up runs beside it, and how much one clean-up removes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "platform/FileWritesPosix.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

class FileWritesPosixTest : public ::testing::Test {
 protected:
  FileWritesPosixTest() : fd(open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FileWritesPosixTest() override { close(fd); }

  std::vector<std::string> Entries() const { return EntriesOf(folder.Path()); }
  std::size_t TempFiles() const {
    const auto names = Entries();
    return std::count_if(names.begin(), names.end(), [](const std::string& name) {
      return name.rfind(".serialno.tmp-", 0) == 0;
    });
  }

  TempFolder folder;
  TempFolder elsewhere;
  const int fd;
};

// The very name the run picks next, taken just before the run makes its
// file there: the run takes another, and never writes through what holds
// the name, nor removes it. With every name it picks taken, it fails.
TEST_F(FileWritesPosixTest, ATakenTemporaryNameLeadsToAnotherAndIsNeverWrittenThrough) {
  const std::string victim = elsewhere / "victim";
  const std::string missing = elsewhere / "missing";
  const std::string kVictims = "another file's own bytes, longer than the new ones\n";
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
    bool everyName;
  } cases[] = {
      {"a second name of another file", [&](auto at) { fs::create_hard_link(victim, at); }, false},
      {"a link to another file", [&](auto at) { fs::create_symlink(victim, at); }, false},
      {"a link to a missing file", [&](auto at) { fs::create_symlink(missing, at); }, false},
      {"a folder", [](auto at) { fs::create_directory(at); }, false},
      {"every name, each a second name", [&](auto at) { fs::create_hard_link(victim, at); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder.Path());
    fs::create_directory(folder.Path());
    const int here = open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    WriteFileBytes(victim, kVictims);
    std::vector<std::string> tried;
    std::set<std::string> planted;
    Replacement replacement;
    replacement.parts = {"new\n"};
    replacement.onTempName = [&](const std::string& name) {
      tried.push_back(name);
      if (c.everyName || planted.empty()) {
        c.plant(folder / name);
        planted.insert(name);
      }
    };
    const Replaced replaced = ReplaceFile(here, "value", replacement);
    close(here);

    EXPECT_EQ(ReadFileBytes(victim), kVictims);
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    std::set<std::string> expected = planted;
    if (c.everyName) {
      EXPECT_EQ(replaced.status.Reason(), "File exists");
      EXPECT_EQ(tried.size(), 16u);
    } else {
      EXPECT_TRUE(replaced.status.ok()) << replaced.status.Reason();
      EXPECT_EQ(ReadFileBytes(folder / "value"), "new\n");
      ASSERT_EQ(tried.size(), 2u);
      EXPECT_NE(tried[0], tried[1]);
      expected.insert("value");
    }
    const auto entries = Entries();
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), expected)
        << "what held a name was removed, or a temporary file was left";
  }
}

// A file being written is no leftover, at any step up to its rename, for a
// clean-up running meanwhile: it is locked from just after its making. A
// clean-up that comes between its making and its lock takes it; the writer
// then finds its file gone and makes another.
TEST_F(FileWritesPosixTest, AFileBeingWrittenIsNoLeftoverAtAnyStep) {
  const struct {
    ReplaceStep step;
    bool durable;
    std::size_t leftBeside;  // temporary files a clean-up at that step leaves
  } cases[] = {
      {ReplaceStep::TempCreated, false, 0}, {ReplaceStep::PartWritten, false, 1},
      {ReplaceStep::TempWritten, true, 1},  {ReplaceStep::TempFlushed, false, 1},
      {ReplaceStep::TempFlushed, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    SCOPED_TRACE(c.durable ? "durable" : "not durable");
    fs::remove(folder / "value");
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t writer = fork();
    if (writer == 0) {
      alarm(10);
      close(ready[0]);
      close(go[1]);
      Replacement replacement;
      replacement.parts = {"first ", "second\n"};
      replacement.durable = c.durable;
      bool paused = false;
      replacement.onStep = [&](ReplaceStep step) {
        if (step != c.step || paused) return;
        paused = true;
        char byte = 0;
        if (write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
      };
      _exit(ReplaceFile(fd, "value", replacement).status.ok() ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer never reached the step";
    RemoveStaleTempFiles(fd);
    EXPECT_EQ(TempFiles(), c.leftBeside);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(ready[0]);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
    EXPECT_EQ(ReadFileBytes(folder / "value"), "first second\n");
    EXPECT_EQ(TempFiles(), 0u);
  }
}

// A file some other process locked before the run could lock it is not the
// run's alone: a clean-up would take it once that lock goes. The run leaves
// it, removed, and writes another.
TEST_F(FileWritesPosixTest, AFileAnotherProcessLockedFirstIsGivenUp) {
  int held = -1;
  struct stat lockedFirst {};
  Replacement replacement;
  replacement.parts = {"new\n"};
  replacement.onStep = [&](ReplaceStep step) {
    if (step != ReplaceStep::TempCreated || held >= 0) return;
    for (const std::string& name : Entries()) {
      if (name.rfind(".serialno.tmp-", 0) == 0) held = open((folder / name).c_str(), O_RDONLY);
    }
    struct flock whole {};
    whole.l_type = F_RDLCK;
    EXPECT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0);
    fstat(held, &lockedFirst);
  };
  EXPECT_TRUE(ReplaceFile(fd, "value", replacement).status.ok());
  struct stat value {};
  ASSERT_EQ(stat((folder / "value").c_str(), &value), 0);
  EXPECT_NE(value.st_ino, lockedFirst.st_ino) << "written through a file another process holds";
  EXPECT_EQ(Entries(), std::vector<std::string>{"value"});
  close(held);
}

// A new file is its maker's alone until the run holds its lock, so no other
// user can open it, let alone lock it first; locked, it takes the mode it
// ends with before its rename, so it is never in place with another. The
// replaced file's owner, when it is another's, it takes only once in place:
// till then that owner could move it away in a sticky folder.
TEST_F(FileWritesPosixTest, ANewFileIsItsMakersAloneUntilLockedThenTakesItsMode) {
  const bool root = geteuid() == 0;
  fs::permissions(folder.Path(), fs::perms(0755));  // others may look in, as in a store
  struct stat old {};
  const std::string replaced = elsewhere / "replaced";
  WriteFileBytes(replaced, "old\n");
  ASSERT_EQ(chmod(replaced.c_str(), 0604), 0);
  if (root) {
    ASSERT_EQ(chown(replaced.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(stat(replaced.c_str(), &old), 0);
  const struct {
    const char* what;
    mode_t umask;
    bool exact;
    const struct stat* keep;
    mode_t beforeRename;  // its mode from its lock to its rename
    mode_t inPlace;
    uid_t owner;
  } cases[] = {
      {"exactly 0644", 077, true, nullptr, 0644, 0644, geteuid()},
      {"0666 as a umask of 027 leaves it", 027, false, nullptr, 0640, 0640, geteuid()},
      {"the replaced file's mode", 022, false, &old, static_cast<mode_t>(root ? 0600 : 0604), 0604,
       old.st_uid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder / "value");
    std::string made;
    int openedBeforeLock = 0;
    mode_t beforeRename = 0;
    uid_t ownerBeforeRename = 0;
    Replacement replacement;
    replacement.parts = {"new\n"};
    replacement.mode = c.exact ? 0644 : 0666;
    replacement.exactMode = c.exact;
    replacement.keepOwnerOf = c.keep;
    replacement.onTempName = [&](const std::string& name) { made = folder / name; };
    replacement.onStep = [&](ReplaceStep step) {
      struct stat now {};
      if (step == ReplaceStep::TempCreated && root) {
        const pid_t reader = fork();
        if (reader == 0) {
          if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
          _exit(open(made.c_str(), O_RDONLY | O_NONBLOCK) >= 0 ? 1 : errno == EACCES ? 0 : 3);
        }
        int status = 0;
        waitpid(reader, &status, 0);
        openedBeforeLock = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (step == ReplaceStep::TempCreated) {
        ASSERT_EQ(stat(made.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 077, 0u) << "others may open the file before it is locked";
      }
      if (step == ReplaceStep::TempFlushed) {
        ASSERT_EQ(stat(made.c_str(), &now), 0);
        beforeRename = now.st_mode & 07777;
        ownerBeforeRename = now.st_uid;
      }
    };
    const mode_t mask = umask(c.umask);
    const Replaced result = ReplaceFile(fd, "value", replacement);
    umask(mask);
    ASSERT_TRUE(result.status.ok()) << result.status.Reason();
    EXPECT_EQ(openedBeforeLock, 0)
        << "another user opened it before it was locked (1), or: " << openedBeforeLock;
    EXPECT_EQ(beforeRename, c.beforeRename);
    EXPECT_EQ(ownerBeforeRename, geteuid()) << "given away before it was in place";
    struct stat inPlace {};
    ASSERT_EQ(stat((folder / "value").c_str(), &inPlace), 0);
    EXPECT_EQ(inPlace.st_mode & 07777, c.inPlace);
    EXPECT_EQ(inPlace.st_uid, c.owner);
    EXPECT_EQ(Entries(), std::vector<std::string>{"value"});
  }
}

// One clean-up removes exactly eight leftovers, however many there are: a
// folder flooded with them costs each run the same.
TEST_F(FileWritesPosixTest, EachCleanUpRemovesEightLeftovers) {
  for (int n = 0; n < 20; ++n) {
    WriteFileBytes(folder / (".serialno.tmp-" + std::to_string(getpid()) + "-" + std::to_string(n)),
                   "half");
  }
  for (const std::size_t left : {12u, 4u, 0u}) {
    RemoveStaleTempFiles(fd);
    EXPECT_EQ(TempFiles(), left);
  }
}

}  // namespace
