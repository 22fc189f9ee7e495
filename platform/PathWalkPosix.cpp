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
  reached = std::move(other.reached);
  complete = other.complete;
  return *this;
}

Status StepStays(const struct stat& folder, const std::string& folderShown,
                 const struct stat& entry, const std::string& shown, bool storeRules) {
  const std::string rule =
      storeRules ? "; the store is reached only through " : "; a path is followed only through ";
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
  return Refused(shown + " is " + Owned(entry) + " in a folder others may write in (mode " + mode +
                 "), where its owner may rename it" + kept);
}

// One walk: the folder it is at, how it got there, and what is left to walk.
// A step looks at the next entry by its name below the last folder opened
// (`base_`, then `prefix_`), one call a step: every step on that prefix was
// judged, so no one but root and this run's user can change where it leads.
// The folder reached is opened once, at the end, or where a step needs it
// open, and must be the very one looked at.
class PathWalk {
 public:
  explicit PathWalk(const WalkRules& rules) : rules_(rules) {}
  ~PathWalk() { Release(); }

  Result<Walked> Run(const Walked* from, const std::string& path) {
    Status status = Status::Ok();
    if (from != nullptr) {
      base_ = from->fd();
      at_.info = from->info;
      at_.shown = from->shown;
    } else {
      status = Start(!path.empty() && path[0] == '/' ? "/" : ".");
    }
    Push(path, true);
    while (status.ok() && !pending_.empty()) {
      const std::string name = std::move(pending_.back());
      pending_.pop_back();
      if (name.empty()) {  // the end of one of the path's own elements
        at_.reached.push_back(IdentityOf(at_.info));
      } else if (name == "..") {
        status = Up();
      } else if (name != ".") {
        status = Into(name);
      }
    }
    if (status.ok() && rules_.storeRules && at_.complete) {
      // Nothing this run makes in it may be renamed by anyone else.
      struct stat ours = at_.info;
      ours.st_uid = 0;
      status = StepStays(at_.info, at_.shown, ours, at_.shown, true);
    }
    // A walk that stopped short hands over where it stopped only as looked at.
    if (status.ok() && at_.complete) status = Open();
    if (status.ok() && at_.complete && !ownBase_) {
      base_ = fcntl(base_, F_DUPFD_CLOEXEC, 0);
      if (base_ < 0) status = FromErrno(errno);
      ownBase_ = base_ >= 0;
    }
    if (!status.ok()) return status;
    at_.fd_ = at_.complete ? base_ : -1;
    ownBase_ = ownBase_ && !at_.complete;
    return std::move(at_);
  }

 private:
  struct Passed {
    struct stat info;
    std::string shown;
  };

  // The path's elements, the next last; after each of the path's own, an
  // empty mark, so that where it led is told once its links are followed.
  void Push(const std::string& path, bool own) {
    std::vector<std::string> elements;
    for (std::size_t start = 0; start < path.size();) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) elements.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
      if (own) pending_.emplace_back();
      pending_.push_back(*element);
    }
  }

  void Release() {
    if (ownBase_) close(base_);
    ownBase_ = false;
  }

  // Makes `fd` the folder the walk is at, opened.
  void Move(int fd, const struct stat& info, std::string shown) {
    Release();
    base_ = fd;
    ownBase_ = true;
    prefix_.clear();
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
    Release();
    base_ = AT_FDCWD;
    prefix_ = folder;
    trail_.clear();
    at_.shown = folder;
    return fstatat(AT_FDCWD, folder, &at_.info, 0) == 0 ? Status::Ok() : FromErrno(errno);
  }

  std::string Below(const std::string& name) const {
    return prefix_.empty() ? name : prefix_ == "/" ? "/" + name : prefix_ + "/" + name;
  }

  // Opens the folder the walk is at, which must be the one looked at.
  Status Open() {
    if (prefix_.empty()) return Status::Ok();
    struct stat info {};
    const int fd = openat(base_, prefix_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const Status opened = Opened(fd, info);
    if (!opened.ok()) return opened;
    if (!(IdentityOf(info) == IdentityOf(at_.info))) {
      close(fd);
      return Refused(at_.shown + " was replaced while the path was followed");
    }
    Move(fd, info, at_.shown);
    return Status::Ok();
  }

  Status Into(const std::string& name) {
    // Opened now and then, so that no name given to the kernel grows long.
    if (prefix_.size() > PATH_MAX / 2) {
      const Status opened = Open();
      if (!opened.ok()) return opened;
    }
    const std::string below = Below(name);
    struct stat info {};
    if (fstatat(base_, below.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && rules_.missing == Missing::Make) return Make(name);
      if (errno == ENOENT && rules_.missing == Missing::Stop) {
        at_.complete = false;
        pending_.clear();
        return Status::Ok();
      }
      return FromErrno(errno, ErrnoCall::LookUp);
    }
    const std::string shown = Join(at_.shown, name);
    const Status judged = StepStays(at_.info, at_.shown, info, shown, rules_.storeRules);
    if (!judged.ok()) return judged;
    if (S_ISLNK(info.st_mode)) return Through(info, name);
    if (!S_ISDIR(info.st_mode)) return FromErrno(ENOTDIR);
    trail_.push_back({at_.info, at_.shown});
    prefix_ = below;
    at_.info = info;
    at_.shown = shown;
    return Status::Ok();
  }

  // A ".." is taken only back to the folder the walk came from, and only
  // out of a folder no one else can move; out of where it started, to the
  // folder it is in now.
  Status Up() {
    Status status = Open();
    if (!status.ok()) return status;
    const int up = openat(base_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    status = Opened(up, info);
    if (!status.ok()) return status;
    if (IdentityOf(info) == IdentityOf(at_.info)) {  // "/.." is "/"
      close(up);
      return Status::Ok();
    }
    const bool back = !trail_.empty();
    const std::string shown = back ? trail_.back().shown : Join(at_.shown, "..");
    status = StepStays(info, shown, at_.info, at_.shown, rules_.storeRules);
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
  // root. One of the kernel's own in /proc (/proc/PID/root, /proc/self/fd/N,
  // sized 0 where any other holds its text) says nothing true by its text:
  // the kernel opens it, and what it opened is judged by whose it is.
  Status Through(const struct stat& info, const std::string& name) {
    if (!rules_.followLinks || ++followed_ > kMaxLinks) return FromErrno(ELOOP);
    at_.links.push_back(IdentityOf(info));
    struct statfs where {};
    Status status = info.st_size == 0 ? Open() : Status::Ok();
    if (status.ok() && info.st_size == 0 && fstatfs(base_, &where) != 0) status = FromErrno(errno);
    if (!status.ok()) return status;
    if (info.st_size == 0 && where.f_type == PROC_SUPER_MAGIC) {
      const std::string shown = Join(at_.shown, name);
      const int fd = openat(base_, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct stat opened {};
      status = Opened(fd, opened);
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
    const ssize_t size = readlinkat(base_, Below(name).c_str(), target, sizeof target);
    if (size < 0) return FromErrno(errno);
    if (static_cast<std::size_t>(size) >= sizeof target) return FromErrno(ENAMETOOLONG);
    if (size > 0 && target[0] == '/') {
      const Status rooted = Start("/");
      if (!rooted.ok()) return rooted;
    }
    Push(std::string(target, static_cast<std::size_t>(size)), false);
    return Status::Ok();
  }

  // A folder made here, set up through its own descriptor so that nothing
  // put in its place meanwhile is changed: exactly the mode asked for,
  // whatever the umask, and flushed into its parent, since it lasts a power
  // loss only then, before anything is made in it.
  Status Make(const std::string& name) {
    Status status = Open();
    if (!status.ok()) return status;
    if (mkdirat(base_, name.c_str(), rules_.mode) != 0) {
      if (errno != EEXIST) return FromErrno(errno);
      return Into(name);  // another run made it meanwhile
    }
    const int fd = openat(base_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    status = Opened(fd, info);
    if (!status.ok()) return status;
    const int parent = openat(base_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool done = fchmod(fd, rules_.mode) == 0 && parent >= 0 && fsync(parent) == 0;
    status = done ? Status::Ok() : FromErrno(errno);
    if (parent >= 0) close(parent);
    const std::string shown = Join(at_.shown, name);
    if (status.ok()) status = StepStays(at_.info, at_.shown, info, shown, rules_.storeRules);
    if (!status.ok()) {
      close(fd);
      return status;
    }
    trail_.push_back({at_.info, at_.shown});
    Move(fd, info, shown);
    return Status::Ok();
  }

  const WalkRules& rules_;
  Walked at_;
  int base_ = AT_FDCWD;  // the last folder opened
  bool ownBase_ = false;
  std::string prefix_;  // the walk's place below it, looked at but not opened
  std::vector<Passed> trail_;
  std::vector<std::string> pending_;
  int followed_ = 0;
};

Result<Walked> WalkPath(const Walked* from, const std::string& path, const WalkRules& rules) {
  return PathWalk(rules).Run(from, path);
}

const char* EntryKind(unsigned mode) {
  static const std::pair<unsigned, const char*> kKinds[] = {
      {S_IFREG, "a regular file"}, {S_IFDIR, "a folder"},  {S_IFLNK, "a symbolic link"},
      {S_IFIFO, "a FIFO"},         {S_IFSOCK, "a socket"}, {S_IFCHR, "a character device"},
      {S_IFBLK, "a block device"}};
  for (const auto& [kind, name] : kKinds) {
    if ((mode & S_IFMT) == kind) return name;
  }
  return "an entry of unknown kind";
}
