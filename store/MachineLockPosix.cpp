// An advisory lock (flock) on a file in the store's root folder that only
// its owner may open (0600): ordinary users can neither take it nor make it,
// so they cannot delay the runs that write the store. The kernel drops it if
// the run dies.
#include "store/MachineLockPosix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "store/RegistryPosix.h"

namespace {

long long NowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

class PosixMachineLock : public MachineLock {
 public:
  explicit PosixMachineLock(std::string root) : root_(std::move(root)) {}

  bool Acquire(int milliseconds) override {
    const std::string path = root_ + "/" + kLockFileName;
    // Asked for only once the run has made the store's folders.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd_ < 0) return false;
    const long long deadline = NowMilliseconds() + milliseconds;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || NowMilliseconds() >= deadline) {
        Release();
        return false;
      }
      const timespec pause{0, 2 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    return true;
  }

  void Release() override {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
    fd_ = -1;
  }

 private:
  std::string root_;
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
