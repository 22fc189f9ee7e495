// The POSIX lock against other users and against a run that stalls in its
// save: no two runs may ever report different numbers with status 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/Run.h"
#include "store/MachineLockPosix.h"
#include "store/RegistryPosix.h"
#include "tests/support/Fakes.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/StoreLayoutPosix.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Runs `body` in a child process and gives back its exit status.
template <typename Body>
int InChild(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(MachineLockPosix, AnOrdinaryUserCanNeitherMakeNorHoldIt) {
  SKIP_UNLESS(SecondUser);
  TempFolder root;
  fs::permissions(root.Path(), fs::perms(0755));
  const auto asNobody = [&] {
    return InChild([&] {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
      return MakePosixMachineLock(root.Path().string())->Acquire(0).held() ? 0 : 1;
    });
  };
  EXPECT_EQ(asNobody(), 1) << "an ordinary user made the lock";

  const auto lock = MakePosixMachineLock(root.Path().string());
  ASSERT_TRUE(lock->Acquire(0).held());
  lock->Release();
  struct stat info {};
  ASSERT_EQ(stat(LockFileIn(root.Path().string()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(asNobody(), 1) << "an ordinary user took the lock";
}

// The lock is reached as the store's folders are: a link an ordinary user
// made in the way is refused, and no lock is made where it leads.
TEST(MachineLockPosix, IsNeverTakenThroughAnotherUsersLink) {
  SKIP_UNLESS(Root);  // to give the link to another user
  TempFolder place;
  fs::permissions(place.Path(), fs::perms(0755));
  fs::create_directory(place / "sticky");
  fs::permissions(place / "sticky", fs::perms(01777));
  fs::create_directory(place / "elsewhere");
  const std::string root = place / "sticky/store";
  fs::create_directory_symlink(place / "elsewhere", root);
  ASSERT_EQ(lchown(root.c_str(), kNobody, kNobody), 0);
  const LockAnswer answer = MakePosixMachineLock(root)->Acquire(0);
  const Status& status = answer.failure();
  EXPECT_EQ(status.kind(), Status::Kind::Failed);
  EXPECT_EQ(status.Reason(), root + " is a symbolic link owned by uid 65534; the store is reached "
                                    "only through links and folders of root or of this run's user");
  EXPECT_TRUE(fs::is_empty(place / "elsewhere")) << "a lock was made through the link";
}

// Something in the lock file's place is not another run holding it: the
// lock says what it found, and a holder is told apart from it. Each plant
// gives back a descriptor to close once the lock was asked for, or -1.
TEST(MachineLockPosix, WhatIsInTheLocksPlace) {
  const struct {
    const char* situation;
    std::function<int(const std::string&)> plant;
    Status::Kind kind;  // Ok: no failure, another run holds it
    std::string reason;
  } cases[] = {
      {"a folder", [](const std::string& path) { return fs::create_directory(path) ? -1 : -1; },
       Status::Kind::Failed, "it is a folder, not a regular file"},
      {"a link",
       [](const std::string& path) {
         fs::create_symlink("elsewhere", path);
         return -1;
       },
       Status::Kind::Failed, "it is a symbolic link, not a regular file"},
      {"a pipe", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0 ? -1 : -2; },
       Status::Kind::Failed, "it is a FIFO, not a regular file"},
      {"a socket",
       [](const std::string& path) {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -2;
       },
       Status::Kind::Failed, "it is a socket, not a regular file"},
      {"another run holding it",
       [](const std::string& path) {
         // Another open of the file, as another run's, holds it.
         const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         return flock(fd, LOCK_EX) == 0 ? fd : -2;
       },
       Status::Kind::Ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    TempFolder root;
    const int planted = c.plant(LockFileIn(root.Path().string()));
    ASSERT_NE(planted, -2) << "could not plant it";
    const auto lock = MakePosixMachineLock(root.Path().string());
    const LockAnswer answer = lock->Acquire(20);
    if (planted >= 0) close(planted);
    EXPECT_FALSE(answer.held());
    EXPECT_EQ(answer.busy(), c.kind == Status::Kind::Ok);
    EXPECT_EQ(answer.failure().kind(), c.kind);
    EXPECT_EQ(answer.failure().Reason(), c.reason);
    EXPECT_EQ(lock->Name(), "the lock " + LockFileIn(root.Path().string()));
  }
}

TEST(MachineLockPosix, ARunThatStallsInItsSaveIsNeverOverwritten) {
  TempFolder folder;
  const std::string root = folder / "store";
  const std::string value = ValueFileIn(root);
  int stalled[2], go[2];
  ASSERT_EQ(pipe(stalled), 0);
  ASSERT_EQ(pipe(go), 0);
  SwitchableGuidServices guids;
  FixedClock clock{{1, 2, 3, 4}};
  const auto run = [&](Registry& registry, MachineLock& lock, int wait, const std::string& report,
                       const std::string& errors) {
    std::FILE* stream = std::fopen(errors.c_str(), "w");
    const char* argv[] = {"serialno", report.c_str()};
    const int status = RunSerialNo(2, argv, {registry, guids, clock, lock, wait}, stdout, stream);
    std::fclose(stream);
    return status;
  };

  const pid_t first = fork();
  if (first == 0) {
    close(stalled[0]);
    close(go[1]);
    PosixRegistry registry(root);
    registry.OnWriteStep([&](PosixRegistry::WriteStep step) {
      if (step != PosixRegistry::WriteStep::TempFlushed) return;
      char byte = 0;
      if (write(stalled[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(99);
    });
    _exit(run(registry, *MakePosixMachineLock(root), kLockWaitMilliseconds, folder / "first.txt",
              folder / "first.err"));
  }
  // Each end stays open in one process only: a first run that ends before
  // its save closes the last writer of `stalled`, and the read below sees
  // that end instead of waiting forever.
  close(stalled[1]);
  close(go[0]);
  char byte;
  if (read(stalled[0], &byte, 1) != 1) {
    int status = 0;
    waitpid(first, &status, 0);
    FAIL() << "the first run ended before its save, wait status " << status;
  }

  // The second run starts while the first is still saving, and gives up waiting.
  PosixRegistry registry(root);
  const auto lock = MakePosixMachineLock(root);
  EXPECT_EQ(run(registry, *lock, 50, folder / "second.txt", folder / "second.err"), 1);
  EXPECT_NE(ReadFileBytes(folder / "second.err").find("Another run held the store"),
            std::string::npos)
      << ReadFileBytes(folder / "second.err");
  EXPECT_FALSE(fs::exists(value)) << "the second run stored a number";

  ASSERT_EQ(write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // What the first run reported is what the machine keeps; a later run agrees.
  EXPECT_EQ(run(registry, *lock, 50, folder / "third.txt", folder / "third.err"), 0);
  EXPECT_EQ(ReadFileBytes(folder / "third.txt"), ReadFileBytes(folder / "first.txt"));
  EXPECT_NE(ReadFileBytes(folder / "second.txt"), ReadFileBytes(folder / "first.txt"));
}

}  // namespace
