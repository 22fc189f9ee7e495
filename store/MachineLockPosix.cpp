// An advisory lock (flock) on a file in the store's root folder that only
// its owner may open (0600): ordinary users can neither take it nor make it,
// so they cannot delay the runs that write the store. The kernel drops it if
// the run dies.
#include "store/MachineLockPosix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "store/FileWritesPosix.h"
#include "store/RegistryPosix.h"

namespace {

long long NowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

class PosixMachineLock : public MachineLock {
 public:
  explicit PosixMachineLock(const std::string& root) : path_(StoreLockFile(root)) {}

  Status Acquire(int milliseconds) override {
    // Asked for only once the run has made the store's folders. Without
    // blocking, so that a pipe in its place is refused at once.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
               0600);
    if (fd_ < 0) return Failed(errno);
    struct stat info {};
    if (fstat(fd_, &info) != 0) return Failed(errno);
    if (!S_ISREG(info.st_mode)) {
      Release();
      return Status::Of(Status::Kind::Failed, "not a regular file");
    }
    const long long deadline = NowMilliseconds() + milliseconds;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return Failed(errno);
      if (NowMilliseconds() >= deadline) {
        Release();
        return Status::Of(Status::Kind::Busy);
      }
      const timespec pause{0, 2 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    return Status::Ok();
  }

  std::string Name() const override { return "the lock " + path_; }

  void Release() override {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
    fd_ = -1;
  }

 private:
  Status Failed(int error) {
    Release();
    return ErrnoFailure(error);
  }

  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<MachineLock> MakePosixMachineLock(std::string root) {
  return std::make_unique<PosixMachineLock>(std::move(root));
}

MachineLock& SystemMachineLock() {
  static PosixMachineLock lock(PosixRegistryRoot());
  return lock;
}
