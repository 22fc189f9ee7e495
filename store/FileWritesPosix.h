#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/Status.h"
#include "store/TempFileName.h"

// How the store and the report write their files on POSIX.

// A failed call of the store's or the report's files, with the system's
// reason for `error` (an errno value).
inline Status ErrnoFailure(int error) {
  return Status::Of(Status::Kind::Failed, std::strerror(error));
}

// Writes all `size` bytes, going on after a signal or a short write; false on
// any other failure (errno tells which).
inline bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// A new temporary name for this process (see TempFileName.h).
inline std::string TempName() { return TempFileName(static_cast<unsigned long>(getpid())); }

// Removes from the open folder `folder` the temporary files that killed runs
// left there, for the file `name` or under the shared scheme. A file whose
// maker still lives is being written right now and stays.
inline void RemoveStaleTempFiles(int folder, const std::string& name) {
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = fdopendir(listing);
  if (entries == nullptr) {
    close(listing);
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    unsigned long pid = 0;
    if (TempFileOwner(entry->d_name, name, pid) && pid > 0 &&
        kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(folder, entry->d_name, 0);
    }
  }
  closedir(entries);
}
