#include "app/ReportFolderPosix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "store/FileWritesPosix.h"
#include "store/RegistryPosix.h"

namespace {

// How many links one path may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;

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

// Replaces `held` by `next` (both descriptors).
void Move(int& held, int next) {
  close(held);
  held = next;
}

// Whether the folder open as `folder` is the store's root or lies under it:
// the same file as the root, or as one of the folder's parents, up to "/".
bool InsideStore(int folder) {
  struct stat root {};
  if (stat(PosixRegistryRoot().c_str(), &root) != 0) return false;  // no store to protect
  int at = openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; at >= 0 && depth < 4096; ++depth) {
    struct stat here {};
    struct stat up {};
    const int parent = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool known = fstat(at, &here) == 0 && parent >= 0 && fstat(parent, &up) == 0;
    if (!known || (here.st_dev == root.st_dev && here.st_ino == root.st_ino) ||
        (up.st_dev == here.st_dev && up.st_ino == here.st_ino)) {
      const bool inside = !known || (here.st_dev == root.st_dev && here.st_ino == root.st_ino);
      close(at);
      if (parent >= 0) close(parent);
      return inside;  // what cannot be told counts as inside: nothing is written there
    }
    Move(at, parent);
  }
  if (at >= 0) close(at);
  return true;
}

}  // namespace

Status OpenReportFolder(const std::string& path, ReportFolder& folder) {
  const std::size_t slash = path.rfind('/');
  folder.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (folder.name.empty() || folder.name == "." || folder.name == "..") return ErrnoFailure(EISDIR);
  const std::string folderPath = slash == std::string::npos ? "" : path.substr(0, slash + 1);

  int at = open(!folderPath.empty() && folderPath.front() == '/' ? "/" : ".",
                O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return ErrnoFailure(errno);
  std::deque<std::string> elements = Elements(folderPath);
  for (int links = 0; !elements.empty();) {
    const std::string element = elements.front();
    elements.pop_front();
    if (element == ".") continue;
    const int next = openat(at, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      Move(at, next);
      continue;
    }
    const int error = errno;
    struct stat link {};
    if ((error != ENOTDIR && error != ELOOP) ||
        fstatat(at, element.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
      close(at);
      return ErrnoFailure(error);
    }
    if (link.st_uid != 0 && link.st_uid != geteuid()) {
      close(at);
      return Status::Of(Status::Kind::Failed, "the path passes through a link another user made");
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(at, element.c_str(), target.data(), target.size());
    if (length <= 0 || ++links > kMaxLinks) {
      close(at);
      return ErrnoFailure(length <= 0 ? errno : ELOOP);
    }
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') {
      const int top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (top < 0) {
        close(at);
        return ErrnoFailure(errno);
      }
      Move(at, top);
    }
    std::deque<std::string> inner = Elements(target);
    elements.insert(elements.begin(), inner.begin(), inner.end());
  }
  if (InsideStore(at)) {
    close(at);
    return Status::Of(Status::Kind::Failed, "the report would lie inside the store");
  }
  folder.fd = at;
  return Status::Ok();
}
