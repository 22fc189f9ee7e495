#include "report/ReportFolderPosix.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "platform/FolderTrustPosix.h"
#include "platform/LastName.h"

namespace {

// How many links one path may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;
// How often the kernel's walk is tried again when it saw a rename or a mount
// anywhere on the machine while it went through "..": past that, on a busy
// machine, the path is walked element by element instead.
constexpr int kRaceTries = 32;

std::deque<std::string> Elements(const std::string& path) {
  std::deque<std::string> elements;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

Status Refused(ReportFolder& folder, const char* why) {
  folder.error = 0;
  return Status::Of(Status::Kind::Failed, why);
}

Status FailedWith(ReportFolder& folder, int error) {
  folder.error = error;
  return Status::Of(Status::Kind::Failed, std::strerror(error));
}

// Replaces `held` by `next` (both descriptors, or AT_FDCWD).
void Move(int& held, int next) {
  if (held >= 0) close(held);
  held = next;
}

// The kernel's own walk, following no link at all. A ".." is taken only
// where the kernel can tell no rename or mount raced it (RESOLVE_BENEATH
// and RESOLVE_IN_ROOT check that): the path is walked again if one did.
// -1 with errno ELOOP for a path through a link, EXDEV for a relative path
// whose ".." leaves the working folder, ENOSYS without openat2, EAGAIN when
// every try raced a rename or a mount.
int KernelWalk(const std::string& folderPath, bool hasDotDot) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int from = AT_FDCWD;
  if (hasDotDot && folderPath.front() == '/') {
    // "/" as the root the walk keeps within is the root it has anyway.
    from = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (from < 0) return -1;
    how.resolve |= RESOLVE_IN_ROOT;
  } else if (hasDotDot) {
    how.resolve |= RESOLVE_BENEATH;
  }
  long fd = -1;
  for (int tries = 0; tries < kRaceTries; ++tries) {
    fd = syscall(SYS_openat2, from, folderPath.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  const int error = errno;
  if (from >= 0) close(from);
  errno = error;
  return static_cast<int>(fd);
}

// The walk one element at a time, for a path through links (each checked
// for who made it) or a kernel without openat2. `trail` holds each folder
// the walk went into a folder from, so that a ".." is judged by the folder
// it leads back to, never by whatever the folder was moved into since.
Status WalkByElement(const std::string& folderPath, ReportFolder& folder) {
  int at = open(folderPath.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return FailedWith(folder, errno);
  folder.fd = at;  // closed with `folder` whatever happens below
  struct stat here {};
  if (fstat(folder.fd, &here) != 0) return FailedWith(folder, errno);
  std::vector<struct stat> trail;
  bool fromTop = folderPath.front() == '/';
  std::deque<std::string> elements = Elements(folderPath);
  for (int links = 0; !elements.empty();) {
    const std::string element = elements.front();
    elements.pop_front();
    if (element == ".") continue;
    if (element == ".." && trail.empty() && fromTop) continue;  // "/.." is "/"
    const int next =
        openat(folder.fd, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      struct stat entered {};
      if (fstat(next, &entered) != 0) {
        const int error = errno;
        close(next);
        return FailedWith(folder, error);
      }
      if (element == "..") {
        // Out of the working folder, only its parent as it is now can tell.
        const struct stat& back = trail.empty() ? entered : trail.back();
        if (!KeepsInPlace(back, here) || back.st_dev != entered.st_dev ||
            back.st_ino != entered.st_ino) {
          close(next);
          return Refused(folder, "the path's '..' leaves a folder another user could move");
        }
        if (!trail.empty()) trail.pop_back();
      } else {
        trail.push_back(here);
      }
      here = entered;
      Move(folder.fd, next);
      continue;
    }
    const int error = errno;
    struct stat link {};
    if ((error != ENOTDIR && error != ELOOP) ||
        fstatat(folder.fd, element.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode)) {
      return FailedWith(folder, error);
    }
    if (!Trusted(link.st_uid))
      return Refused(folder, "the path passes through a link another user made");
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(folder.fd, element.c_str(), target.data(), target.size());
    if (length <= 0 || ++links > kMaxLinks) return FailedWith(folder, length <= 0 ? errno : ELOOP);
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') {
      const int top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (top < 0) return FailedWith(folder, errno);
      Move(folder.fd, top);
      if (fstat(folder.fd, &here) != 0) return FailedWith(folder, errno);
      trail.clear();
      fromTop = true;
    }
    std::deque<std::string> inner = Elements(target);
    elements.insert(elements.begin(), inner.begin(), inner.end());
  }
  return Status::Ok();
}

}  // namespace

Status OpenFolder(const std::string& folderPath, ReportFolder& folder) {
  Move(folder.fd, AT_FDCWD);
  bool hasDotDot = false;
  bool onlyHere = true;
  for (const std::string& element : Elements(folderPath)) {
    hasDotDot = hasDotDot || element == "..";
    onlyHere = onlyHere && element == ".";
  }
  // The working folder is open already, and stays the same folder however
  // its path changes meanwhile.
  if (folderPath.empty() || (onlyHere && folderPath.front() != '/')) return Status::Ok();
  const int fd = KernelWalk(folderPath, hasDotDot);
  if (fd >= 0) {
    folder.fd = fd;
    return Status::Ok();
  }
  // The walk by element judges each ".." by the folder it leads back to, so
  // it holds where the kernel could not tell a rename from none.
  if (errno != ELOOP && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != E2BIG &&
      errno != EAGAIN) {
    return FailedWith(folder, errno);
  }
  return WalkByElement(folderPath, folder);
}

Status OpenReportFolder(const std::string& path, ReportFolder& folder) {
  LastName<std::string> split = SplitLastName(path, '/');
  if (split.name.empty() || split.name == "." || split.name == "..") {
    folder.name = std::move(split.name);
    return FailedWith(folder, EISDIR);
  }
  folder.name.clear();
  const Status opened = OpenFolder(split.folder, folder);
  folder.name = std::move(split.name);
  return opened;
}

int NamedStream(const std::string& path) {
  if (path.empty() || path.front() != '/') return -1;
  // The path as it reads once "//", "/./" and "/../" are taken out by its
  // text: these names are the run's own streams, not files in /dev.
  std::vector<std::string> kept;
  for (const std::string& element : Elements(path)) {
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (element != ".") {
      kept.push_back(element);
    }
  }
  std::string canonical;
  for (const std::string& element : kept) canonical += "/" + element;
  if (canonical == "/dev/stdin") return 0;
  if (canonical == "/dev/stdout") return 1;
  if (canonical == "/dev/stderr") return 2;
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (canonical.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view number = std::string_view(canonical).substr(prefix.size());
    if (number.empty() || number.size() > 9) return -1;
    int fd = 0;
    for (const char digit : number) {
      if (digit < '0' || digit > '9') return -1;
      fd = fd * 10 + (digit - '0');
    }
    return fd;
  }
  return -1;
}
