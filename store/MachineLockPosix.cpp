// An advisory lock (flock) on the store's root folder: any user who can read
// the store can take it, and the kernel drops it if the run dies.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "store/MachineLock.h"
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
    fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT && MakeStoreFolders(root_)) {
      // Made here on a machine's very first run, so that first runs have it too.
      fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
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

MachineLock& SystemMachineLock() {
  static PosixMachineLock lock(PosixRegistryRoot());
  return lock;
}
