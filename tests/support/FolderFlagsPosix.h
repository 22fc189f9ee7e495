#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// A folder with inode flags added (FS_APPEND_FL, FS_IMMUTABLE_FL), as chattr
// adds them, for the object's life: the flags go again when it goes, so that
// the folder can be cleaned up. Not every file system takes them: Error()
// says why this one did not.
class FolderFlagsAdded {
 public:
  FolderFlagsAdded(const std::string& folder, int flags)
      : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int now = 0;
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &now) != 0) {
      error_ = errno;
      return;
    }
    before_ = now;
    now |= flags;
    if (ioctl(fd_, FS_IOC_SETFLAGS, &now) != 0) error_ = errno;
  }
  ~FolderFlagsAdded() {
    if (error_ == 0) ioctl(fd_, FS_IOC_SETFLAGS, &before_);
    if (fd_ >= 0) close(fd_);
  }
  FolderFlagsAdded(const FolderFlagsAdded&) = delete;
  FolderFlagsAdded& operator=(const FolderFlagsAdded&) = delete;

  int Error() const { return error_; }

 private:
  int fd_;
  int before_ = 0;
  int error_ = 0;
};
