// An advisory lock (flock) on a file in the store's root folder that only
// its owner may open (0600): ordinary users can neither take it nor make it,
// so they cannot delay the runs that write the store. The kernel drops it if
// the run dies.
#include "store/MachineLockPosix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/ErrnoPosix.h"
#include "store/RegistryPosix.h"

namespace {

long long NowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

class PosixMachineLock : public MachineLock {
 public:
  // `registry`, when given, is the store's, whose walk to the root is used.
  explicit PosixMachineLock(const std::string& root, PosixRegistry* registry = nullptr)
      : root_(root), path_(StoreLockFile(root)), registry_(registry) {}

  LockAnswer Acquire(int milliseconds) override {
    // Asked for only once the run has made the store's folders, and reached
    // the same way as they are.
    Walked own;
    const Result<int> root = RootFolder(own);
    if (!root.ok()) return root.status();
    const Status opened = OpenLockFile(root.value());
    if (!opened.ok()) return opened;
    const long long deadline = NowMilliseconds() + milliseconds;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return Failed(errno);
      if (NowMilliseconds() >= deadline) {
        Release();
        return LockAnswer::Busy();
      }
      const timespec pause{0, 2 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    return LockAnswer::Held();
  }

  std::string Name() const override { return "the lock " + path_; }

  void Release() override {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
    fd_ = -1;
  }

 private:
  // The store's root folder, walked to by the store's own walk, or into `own`.
  Result<int> RootFolder(Walked& own) {
    if (registry_ != nullptr) return registry_->RootFolder();
    Result<Walked> walked = WalkToStoreRoot(root_, Missing::Fail);
    if (!walked.ok()) return walked.status();
    own = std::move(walked.value());
    return own.fd();
  }

  // Without blocking and without following a link, so that a pipe or a
  // link in its place is told as what it is, at once.
  Status OpenLockFile(int root) {
    fd_ = openat(root, kLockFileName,
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    struct stat info {};
    if (fd_ < 0) {
      // A link, a folder or a socket there fails the open itself.
      const int error = errno;
      if (fstatat(root, kLockFileName, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(info.st_mode)) {
        return FromErrno(error);
      }
      return NotALockFile(info);
    }
    if (fstat(fd_, &info) != 0) return Failed(errno);
    if (!S_ISREG(info.st_mode)) {
      Release();
      return NotALockFile(info);
    }
    // Whoever owns the lock file may hold it for ever, or make it wait:
    // only one of root's or this run's user's is taken, as with the store's
    // links and folders.
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
      Release();
      return Status::Of(Status::Kind::Failed, "it is owned by uid " + std::to_string(info.st_uid) +
                                                  "; the lock is only root's or this run's user's");
    }
    return Status::Ok();
  }

  static Status NotALockFile(const struct stat& info) {
    return Status::Of(Status::Kind::Failed,
                      std::string("it is ") + EntryKind(info.st_mode) + ", not a regular file");
  }

  Status Failed(int error) {
    Release();
    return FromErrno(error);
  }

  std::string root_;
  std::string path_;
  PosixRegistry* registry_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<MachineLock> MakePosixMachineLock(std::string root) {
  return std::make_unique<PosixMachineLock>(std::move(root));
}

MachineLock& SystemMachineLock() {
  static PosixMachineLock lock(PosixRegistryRoot(), &SystemPosixRegistry());
  return lock;
}
