#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "app/ReportFile.h"
#include "store/FileWritesPosix.h"

namespace {

// Overwrites without emptying first, then cuts a regular file to the new
// length, so a reader never finds it empty.
bool WriteInPlace(const std::string& path, const std::string& text, bool followLink) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW),
           0666);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && WriteAll(fd, text.data(), text.size());
  if (ok && S_ISREG(info.st_mode)) ok = ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  return close(fd) == 0 && ok;
}

std::string TempPathBeside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return folder + TempName(slash == std::string::npos ? path : path.substr(slash + 1));
}

// A new file beside the report, renamed over it. `old` is the file replaced,
// if there is one: its permissions and owner go to the new file.
bool WriteAndRename(const std::string& path, const std::string& text, const struct stat* old) {
  const std::string temp = TempPathBeside(path);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return false;
  bool ok = true;
  struct stat made {};
  if (old != nullptr && (ok = fstat(fd, &made) == 0)) {
    if (made.st_uid != old->st_uid || made.st_gid != old->st_gid) {
      ok = fchown(fd, old->st_uid, old->st_gid) == 0;
    }
    // After the owner: a change of owner may clear set-id bits.
    if (ok && (made.st_mode & 07777) != (old->st_mode & 07777)) {
      ok = fchmod(fd, old->st_mode & 07777) == 0;
    }
  }
  ok = ok && WriteAll(fd, text.data(), text.size());
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// A later run usually writes the very line the report already holds: then
// only its time is renewed, sparing a new file and a rename (which on ext4
// also starts writing the new file's data out).
bool AlreadyHolds(const std::string& path, const struct stat& entry, const std::string& text) {
  if (static_cast<std::uint64_t>(entry.st_size) != text.size()) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::string held(text.size() + 1, '\0');
  const ssize_t got = pread(fd, held.data(), held.size(), 0);
  const bool same = got == static_cast<ssize_t>(text.size()) &&
                    held.compare(0, text.size(), text) == 0 && futimens(fd, nullptr) == 0;
  close(fd);
  return same;
}

}  // namespace

bool ReplaceReport(const std::string& path, const std::string& text) {
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0) {
    if (errno != ENOENT) return WriteInPlace(path, text, true);
    return WriteAndRename(path, text, nullptr) || WriteInPlace(path, text, true);
  }
  if (S_ISREG(entry.st_mode)) {
    return AlreadyHolds(path, entry, text) || WriteAndRename(path, text, &entry) ||
           WriteInPlace(path, text, true);
  }
  if (S_ISLNK(entry.st_mode)) {
    // A link to a file (or to nothing) is replaced, never written through; a
    // link to a device, or into /proc (/dev/stdout, /dev/fd/N: an open
    // stream, whatever it leads to), is how that is named.
    char target[16] = {};
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    const bool stream = length >= 6 && std::string_view(target, 6) == "/proc/";
    struct stat pointed {};
    const bool found = stat(path.c_str(), &pointed) == 0;
    if (!stream && (!found || S_ISREG(pointed.st_mode))) {
      return WriteAndRename(path, text, nullptr) || WriteInPlace(path, text, false);
    }
  }
  return WriteInPlace(path, text, true);
}
