#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

// How the store and the report write their files on POSIX.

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

// Temporary files for the file `name` are "." + name + ".tmp-" + a suffix,
// made beside it and renamed over it.
inline std::string TempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

// A new temporary name for `name`, unique within the machine without the
// random source: no two live processes share an id, and one process counts
// its own.
inline std::string TempName(const std::string& name) {
  static unsigned counter = 0;
  return TempPrefix(name) + std::to_string(getpid()) + "-" + std::to_string(counter++);
}
