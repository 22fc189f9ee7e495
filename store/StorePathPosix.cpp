#include "store/StorePathPosix.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/ErrnoPosix.h"
#include "platform/FolderTrustPosix.h"
#include "platform/LastName.h"

namespace {

constexpr mode_t kFolderMode = 0755;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
// The machine's root folder, before any element was entered.
constexpr int kMachineRoot = -1;

// The looks FolderLooksRemembered keeps, by absolute path.
struct RememberedLook {
  std::string path;
  struct stat info;
};
bool remembering = false;
std::vector<RememberedLook> remembered;

// Whether users other than its owner may rename the entries of the folder
// `info` is of: it is writable by its group or by all, and not sticky.
bool OthersMayRename(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
}

const struct stat* RememberedAt(const std::string& path) {
  for (const RememberedLook& look : remembered) {
    if (look.path == path) return &look.info;
  }
  return nullptr;
}

// Whether a look at the absolute `path` stays true for the rest of the run
// whatever other users do: a folder of root's, named in a folder whose look
// stays true too and in which no one else may rename root's entries (no one
// else may write there, or it is sticky). A folder of another user's may be
// gone or root's by the next look, and one in a folder others may write may
// be swapped for another; those are looked at every time.
bool StaysTrue(const std::string& path, const struct stat& info) {
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0) return false;
  const std::size_t slash = path.rfind('/');
  if (slash == 0) return true;  // in the machine's root folder, root's own
  const struct stat* parent = RememberedAt(path.substr(0, slash));
  return parent != nullptr && KeepsInPlace(*parent, info);
}

// lstat(2) of the absolute `path`, or what an earlier one found.
int LookWithoutFollowing(const std::string& path, struct stat& info) {
  if (remembering) {
    if (const struct stat* earlier = RememberedAt(path)) {
      info = *earlier;
      return 0;
    }
  }
  const int looked = lstat(path.c_str(), &info);
  if (looked == 0 && remembering && StaysTrue(path, info)) remembered.push_back({path, info});
  return looked;
}

// Whether a path is plain enough for looking at one prefix after another:
// each '/' separates two names, none of which is "." or "..", so that each
// prefix is a folder the path goes through.
bool PlainPath(const std::string& path) {
  return !path.empty() && path.back() != '/' && path.find("//") == std::string::npos &&
         path.find("/.") == std::string::npos && path[0] != '.';
}

// `path` from the machine's root: as it is, or after the working folder's
// path when it is relative. False (errno set) when that cannot be told.
bool Absolute(const std::string& path, std::string& absolute) {
  if (!path.empty() && path[0] == '/') {
    absolute = path;
    return true;
  }
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) return false;
  absolute = std::string(here) + "/" + path;
  return true;
}

// Appends the elements of `path` to `pending`, the next one last.
void PushElements(const std::string& path, std::vector<std::string>& pending) {
  std::vector<std::string> elements;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.end(), elements.rbegin(), elements.rend());
}

int OpenIn(int at, const std::string& name, int flags) {
  return at == kMachineRoot ? open(("/" + name).c_str(), flags) : openat(at, name.c_str(), flags);
}

bool FlushFolder(int at) {
  const int fd = at == kMachineRoot ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                    : openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

// A folder made in `at`, set up through its own descriptor so that nothing
// put in its place meanwhile is changed: exactly 0755 whatever the umask,
// since every reader of the store must get in, and flushed into its parent,
// since it lasts a power loss only then, before anything is made in it.
bool MakeFolder(int at, const std::string& name) {
  const int made = at == kMachineRoot ? mkdir(("/" + name).c_str(), kFolderMode)
                                      : mkdirat(at, name.c_str(), kFolderMode);
  if (made != 0) return errno == EEXIST;  // another run made it meanwhile
  const int fd = OpenIn(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fchmod(fd, kFolderMode) == 0;
  const int error = errno;
  close(fd);
  errno = error;
  return ok && FlushFolder(at);
}

Status Untrusted(const std::string& shown, const struct stat& info) {
  return Status::Of(Status::Kind::Failed,
                    shown + " is " + EntryKind(info.st_mode) + " owned by uid " +
                        std::to_string(info.st_uid) +
                        "; the store is reached only through links and folders of root or of "
                        "this run's user");
}

// In such a folder, another user may swap what a name leads to for another
// folder of root's between two looks, and so choose the store a run reads.
Status OpenToOthers(const std::string& shown, const struct stat& info) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
  return Status::Of(Status::Kind::Failed,
                    shown + " is a folder others may write in (mode " + mode +
                        ", not sticky), where anyone may rename what it holds; the store is "
                        "reached only through folders whose entries no one else may rename");
}

// One walk, from `at` (kMachineRoot, or a trusted folder the caller keeps).
class Walk {
 public:
  Walk(int start, std::string shown) : at_(start), start_(start), shown_(std::move(shown)) {}
  ~Walk() { Leave(); }

  Status Run(const std::string& path, MissingFolder missing, int& fd) {
    PushElements(path, pending_);
    while (!pending_.empty()) {
      const std::string name = pending_.back();
      pending_.pop_back();
      if (name == ".") continue;
      const Status status = Step(name, missing);
      if (!status.ok()) return status;
    }
    fd = at_ == kMachineRoot ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
         : at_ == start_     ? fcntl(at_, F_DUPFD_CLOEXEC, 0)
                             : at_;
    if (fd < 0) return FromErrno(errno);
    if (fd == at_) at_ = start_;  // handed over
    return Status::Ok();
  }

 private:
  Status Step(const std::string& name, MissingFolder missing) {
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    int next = OpenIn(at_, name, flags);
    if (next < 0 && errno == ENOENT && missing == MissingFolder::Make && name != "..") {
      if (!MakeFolder(at_, name)) return FromErrno(errno);
      next = OpenIn(at_, name, flags);
    }
    if (next < 0) return FromErrno(errno, ErrnoCall::LookUp);
    struct stat info {};
    if (fstat(next, &info) != 0) return Fail(next, FromErrno(errno));
    const std::string shown = name == ".." ? Parent(shown_) : shown_ + "/" + name;
    if (info.st_uid != 0 && info.st_uid != self_) return Fail(next, Untrusted(shown, info));
    if (S_ISDIR(info.st_mode) && OthersMayRename(info))
      return Fail(next, OpenToOthers(shown, info));
    if (S_ISLNK(info.st_mode)) return Follow(next, info);
    if (!S_ISDIR(info.st_mode)) return Fail(next, FromErrno(ENOTDIR));
    Leave();
    at_ = next;
    shown_ = shown;
    return Status::Ok();
  }

  // A trusted link's target goes on from the link's folder, or from the
  // machine's root when it is absolute.
  Status Follow(int link, const struct stat& info) {
    if (++links_ > kMaxLinks) return Fail(link, FromErrno(ELOOP));
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t size = readlinkat(link, "", target.data(), target.size());
    const int error = errno;
    close(link);
    if (size < 0) return FromErrno(error);
    // A link that changed while it was read is not followed: try again.
    if (static_cast<std::size_t>(size) >= target.size()) return FromErrno(EAGAIN);
    target.resize(static_cast<std::size_t>(size));
    if (!target.empty() && target[0] == '/') {
      Leave();
      shown_.clear();
    }
    PushElements(target, pending_);
    return Status::Ok();
  }

  static std::string Parent(const std::string& shown) { return SplitLastName(shown, '/').Parent(); }

  Status Fail(int fd, Status status) {
    close(fd);
    return status;
  }

  // Closes the folder reached unless it is the caller's.
  void Leave() {
    if (at_ != kMachineRoot && at_ != start_) close(at_);
    at_ = kMachineRoot;
  }

  int at_;
  const int start_;
  std::string shown_;
  const uid_t self_ = geteuid();
  int links_ = 0;
  std::vector<std::string> pending_;
};

// The common case in a few calls: every element of `path` (below `at`, or
// absolute when `at` is kMachineRoot) a folder already there that only its
// owner may change entries of (or sticky), no link, no "." or "..". No one
// but root and this run's user can then change where the path leads, so
// each prefix is looked at without following it, then the whole path is
// opened and must be the very folder looked at last: one that took its
// place meanwhile sends the caller to the walk. A folder others may rename
// entries in is refused here, as by the walk. `known` is false when the walk
// must decide (a link, a missing folder to make, anything odd).
Status QuickWalk(int at, const std::string& shownStart, const std::string& path,
                 MissingFolder missing, int& fd, bool& known) {
  known = false;
  if (!PlainPath(path)) return Status::Ok();
  const int dir = at == kMachineRoot ? AT_FDCWD : at;
  const uid_t self = geteuid();
  struct stat info {};
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    const int looked = at == kMachineRoot
                           ? LookWithoutFollowing(prefix, info)
                           : fstatat(dir, prefix.c_str(), &info, AT_SYMLINK_NOFOLLOW);
    if (looked != 0) {
      known = errno != ENOENT || missing == MissingFolder::Absent;
      return FromErrno(errno, ErrnoCall::LookUp);
    }
    if (S_ISLNK(info.st_mode)) return Status::Ok();
    known = true;
    const std::string shown = shownStart + (at == kMachineRoot ? "" : "/") + prefix;
    if (info.st_uid != 0 && info.st_uid != self) return Untrusted(shown, info);
    if (!S_ISDIR(info.st_mode)) return FromErrno(ENOTDIR);
    if (OthersMayRename(info)) return OpenToOthers(shown, info);
    known = false;
    if (end == std::string::npos) break;
  }
  const int opened = openat(dir, path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat now {};
  if (opened >= 0 && fstat(opened, &now) == 0 && now.st_dev == info.st_dev &&
      now.st_ino == info.st_ino) {
    fd = opened;
    known = true;
    return Status::Ok();
  }
  if (opened >= 0) close(opened);
  return Status::Ok();
}

Status WalkFrom(int at, const std::string& shownStart, const std::string& path,
                MissingFolder missing, int& fd) {
  bool known = false;
  const Status quick = QuickWalk(at, shownStart, path, missing, fd, known);
  return known ? quick : Walk(at, shownStart).Run(path, missing, fd);
}

}  // namespace

Status OpenTrustedFolder(const std::string& path, MissingFolder missing, int& fd) {
  std::string absolute;
  // The working folder's own path is walked too: how it was reached is no
  // more trusted than any other way to the store.
  if (!Absolute(path, absolute)) return FromErrno(errno);
  return WalkFrom(kMachineRoot, "", absolute, missing, fd);
}

FolderLooksRemembered::FolderLooksRemembered() { remembering = true; }

FolderLooksRemembered::~FolderLooksRemembered() {
  remembering = false;
  remembered.clear();
}

int LookAtStoreFolder(const std::string& path, struct stat& info, std::vector<struct stat>* links) {
  std::string absolute;
  if (!Absolute(path, absolute) || !PlainPath(absolute)) return stat(path.c_str(), &info);
  bool throughLink = false;
  for (std::size_t end = absolute.find('/', 1);; end = absolute.find('/', end + 1)) {
    if (LookWithoutFollowing(absolute.substr(0, end), info) != 0) return -1;
    if (S_ISLNK(info.st_mode)) {
      throughLink = true;
      if (links != nullptr) links->push_back(info);
    }
    if (end == std::string::npos) return throughLink ? stat(absolute.c_str(), &info) : 0;
  }
}

bool StillLinked(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && info.st_nlink > 0;
}

Status OpenTrustedFolderAt(int start, const std::string& shownStart, const std::string& path,
                           MissingFolder missing, int& fd) {
  return WalkFrom(start, shownStart, path, missing, fd);
}

const char* EntryKind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a folder";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
  }
  return "an entry of unknown kind";
}
