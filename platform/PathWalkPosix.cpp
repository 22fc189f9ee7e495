#include "platform/PathWalkPosix.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <climits>
#include <cstdio>

#include "platform/ErrnoPosix.h"

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

namespace {

// Only root and this run's user are trusted with what leads a path on.
bool Trusted(uid_t owner) { return owner == 0 || owner == geteuid(); }

Status Refused(const std::string& why) { return Status::Of(Status::Kind::Failed, why); }

std::string Owned(const struct stat& info) {
  return std::string(EntryKind(info.st_mode)) + " owned by uid " + std::to_string(info.st_uid);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "." ? name : folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

Walked& Walked::operator=(Walked&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  info = other.info;
  shown = std::move(other.shown);
  links = std::move(other.links);
  complete = other.complete;
  return *this;
}

Status StepStays(const struct stat& folder, const std::string& folderShown,
                 const struct stat& entry, const std::string& shown, bool storeRules) {
  const std::string rule = storeRules ? "; the store is reached only through "
                                      : "; a path is followed only through ";
  if (!Trusted(entry.st_uid) && (storeRules || S_ISLNK(entry.st_mode))) {
    return Refused(shown + " is " + Owned(entry) + rule + "links and folders of root or of " +
                   "this run's user");
  }
  const std::string kept = rule + "folders whose entries no one else may rename";
  if (!Trusted(folder.st_uid)) {
    return Refused(folderShown + " is " + Owned(folder) + ", who may rename what it holds" + kept);
  }
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return Status::Ok();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(folder.st_mode & 07777));
  if ((folder.st_mode & S_ISVTX) == 0) {
    return Refused(folderShown + " is a folder others may write in (mode " + mode +
                   ", not sticky), where anyone may rename what it holds" + kept);
  }
  if (Trusted(entry.st_uid)) return Status::Ok();
  return Refused(shown + " is " + Owned(entry) + " in a folder others may write in (mode " +
                 mode + "), where its owner may rename it" + kept);
}

// One walk: the folder it is at, how it got there, and what is left to walk.
class PathWalk {
 public:
  explicit PathWalk(const WalkRules& rules) : rules_(rules) {}
  // A descriptor the walk started from is the caller's.
  ~PathWalk() {
    if (!own_) at_.fd_ = -1;
  }

  Result<Walked> Run(const Walked* from, const std::string& path) {
    Status status = Status::Ok();
    if (from != nullptr) {
      at_.fd_ = from->fd();
      at_.info = from->info;
      at_.shown = from->shown;
    } else {
      status = Start(!path.empty() && path[0] == '/' ? "/" : ".");
    }
    Push(path);
    while (status.ok() && !pending_.empty()) {
      const std::string name = std::move(pending_.back());
      pending_.pop_back();
      if (name == "..") {
        status = Up();
      } else if (name != ".") {
        status = Into(name);
      }
    }
    if (status.ok() && rules_.storeRules && at_.complete) {
      // Nothing this run makes in it may be renamed by anyone else.
      struct stat ours = at_.info;
      ours.st_uid = geteuid();
      status = StepStays(at_.info, at_.shown, ours, at_.shown, true);
    }
    if (!status.ok()) return status;
    if (!own_) {
      at_.fd_ = fcntl(at_.fd_, F_DUPFD_CLOEXEC, 0);
      if (at_.fd_ < 0) return FromErrno(errno);
    }
    own_ = false;
    return std::move(at_);
  }

 private:
  struct Passed {
    struct stat info;
    std::string shown;
  };

  void Push(const std::string& path) {
    std::vector<std::string> elements;
    for (std::size_t start = 0; start < path.size();) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) elements.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    pending_.insert(pending_.end(), elements.rbegin(), elements.rend());
  }

  // Makes `fd` the folder the walk is at.
  void Move(int fd, const struct stat& info, std::string shown) {
    if (own_) close(at_.fd_);
    at_.fd_ = fd;
    own_ = true;
    at_.info = info;
    at_.shown = std::move(shown);
  }

  Status Opened(int fd, struct stat& info) {
    if (fd < 0) return FromErrno(errno);
    if (fstat(fd, &info) == 0) return Status::Ok();
    const Status failed = FromErrno(errno);
    close(fd);
    return failed;
  }

  // The machine's root, or the working folder: taken as they are.
  Status Start(const char* folder) {
    struct stat info {};
    const int fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const Status opened = Opened(fd, info);
    if (opened.ok()) Move(fd, info, folder);
    trail_.clear();
    return opened;
  }

  Status Into(const std::string& name) {
    int next = openat(at_.fd_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && rules_.missing == Missing::Make) {
      const Status made = Make(name, next);
      if (!made.ok()) return made;
    }
    if (next < 0 && errno == ENOENT && rules_.missing == Missing::Stop) {
      at_.complete = false;
      pending_.clear();
      return Status::Ok();
    }
    if (next < 0) return FromErrno(errno, ErrnoCall::LookUp);
    struct stat info {};
    const Status opened = Opened(next, info);
    if (!opened.ok()) return opened;
    const std::string shown = Join(at_.shown, name);
    Status status = StepStays(at_.info, at_.shown, info, shown, rules_.storeRules);
    if (status.ok() && S_ISLNK(info.st_mode)) {
      status = Through(next, info, name);
      close(next);
      return status;
    }
    if (status.ok() && !S_ISDIR(info.st_mode)) status = FromErrno(ENOTDIR);
    if (!status.ok()) {
      close(next);
      return status;
    }
    trail_.push_back({at_.info, at_.shown});
    Move(next, info, shown);
    return Status::Ok();
  }

  // A ".." is taken only back to the folder the walk came from, and only
  // out of a folder no one else can move; out of where it started, to the
  // folder it is in now.
  Status Up() {
    const int up = openat(at_.fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    const Status opened = Opened(up, info);
    if (!opened.ok()) return opened;
    if (IdentityOf(info) == IdentityOf(at_.info)) {  // "/.." is "/"
      close(up);
      return Status::Ok();
    }
    const bool back = !trail_.empty();
    const std::string shown = back ? trail_.back().shown : Join(at_.shown, "..");
    Status status = StepStays(info, shown, at_.info, at_.shown, rules_.storeRules);
    if (status.ok() && back && !(IdentityOf(trail_.back().info) == IdentityOf(info))) {
      status = Refused(at_.shown + " was moved out of " + shown + " while the path was followed");
    }
    if (!status.ok()) {
      close(up);
      return status;
    }
    if (back) trail_.pop_back();
    Move(up, info, shown);
    return Status::Ok();
  }

  // A link judged as any step goes on from its folder, or from the machine's
  // root. One of the kernel's own (/proc/PID/root, /proc/self/fd/N) says
  // nothing true by its text: the kernel opens it, and what it opened is
  // judged by whose it is.
  Status Through(int link, const struct stat& info, const std::string& name) {
    if (!rules_.followLinks || ++followed_ > kMaxLinks) return FromErrno(ELOOP);
    at_.links.push_back(IdentityOf(info));
    struct statfs where {};
    if (fstatfs(at_.fd_, &where) != 0) return FromErrno(errno);
    if (where.f_type == PROC_SUPER_MAGIC) {
      const std::string shown = Join(at_.shown, name);
      const int fd = openat(at_.fd_, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct stat opened {};
      const Status status = Opened(fd, opened);
      if (!status.ok()) return status;
      if (!Trusted(opened.st_uid)) {
        close(fd);
        return Refused(shown + " leads to " + Owned(opened) +
                       "; a path is followed only into folders of root or of this run's user");
      }
      trail_.clear();
      Move(fd, opened, shown);
      return Status::Ok();
    }
    char target[PATH_MAX];
    const ssize_t size = readlinkat(link, "", target, sizeof target);
    if (size < 0) return FromErrno(errno);
    if (static_cast<std::size_t>(size) >= sizeof target) return FromErrno(ENAMETOOLONG);
    if (size > 0 && target[0] == '/') {
      const Status rooted = Start("/");
      if (!rooted.ok()) return rooted;
    }
    Push(std::string(target, static_cast<std::size_t>(size)));
    return Status::Ok();
  }

  // A folder made here, set up through its own descriptor so that nothing
  // put in its place meanwhile is changed: exactly the mode asked for,
  // whatever the umask, and flushed into its parent, since it lasts a power
  // loss only then, before anything is made in it.
  Status Make(const std::string& name, int& fd) {
    if (mkdirat(at_.fd_, name.c_str(), rules_.mode) != 0) {
      if (errno != EEXIST) return FromErrno(errno);
      fd = openat(at_.fd_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);  // another run's
      return Status::Ok();
    }
    fd = openat(at_.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    const int parent = openat(at_.fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool done = fchmod(fd, rules_.mode) == 0 && parent >= 0 && fsync(parent) == 0;
    const Status status = done ? Status::Ok() : FromErrno(errno);
    if (parent >= 0) close(parent);
    if (!done) close(fd);
    return status;
  }

  const WalkRules& rules_;
  Walked at_;
  bool own_ = false;  // whether at_'s descriptor is the walk's own to close
  std::vector<Passed> trail_;
  std::vector<std::string> pending_;
  int followed_ = 0;
};

Result<Walked> WalkPath(const Walked* from, const std::string& path, const WalkRules& rules) {
  return PathWalk(rules).Run(from, path);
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
