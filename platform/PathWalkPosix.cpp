#include "platform/PathWalkPosix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/ErrnoPosix.h"

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

namespace {

// Only root and this run's user are trusted with what leads a path on.
bool Trusted(uid_t owner) { return owner == 0 || owner == geteuid(); }

// A step a rule refuses, told as the kernel tells its like rules
// (fs.protected_symlinks); a folder moved under the walk, as its walk does.
Status Refused(const std::string& why) { return Status::Of(Status::Kind::Failed, why, EACCES); }
Status Raced(const std::string& what) {
  return Status::Of(Status::Kind::Failed, what + " while the path was followed", EAGAIN);
}

// `name` in `folder`, as a path ("." and "" are where the walk is).
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder == "." ? name : folder == "/" ? "/" + name : folder + "/" + name;
}

// A folder or link on the way, as looked at, and as messages name it.
struct Place {
  struct stat info {};
  std::string shown;
};

std::string Owned(const struct stat& info) {
  return std::string(EntryKind(info.st_mode)) + " owned by uid " + std::to_string(info.st_uid);
}

// Whether no one but root and this run's user can change what `entry` in
// `folder` leads to: the one rule for every step into a folder, up through
// "..", and through a link. A folder's entries are renamed by whoever may
// write it; in a sticky folder, only by the entry's owner and the folder's;
// a link is followed only when it is root's or this run's user's. Under the
// store's rules every entry must be theirs.
Status StepStays(const Place& folder, const Place& entry, bool storeRules) {
  const std::string rule =
      storeRules ? "; the store is reached only through " : "; a path is followed only through ";
  if (!Trusted(entry.info.st_uid) && (storeRules || S_ISLNK(entry.info.st_mode))) {
    return Refused(entry.shown + " is " + Owned(entry.info) + rule +
                   "links and folders of root or of this run's user");
  }
  const std::string kept = rule + "folders whose entries no one else may rename";
  if (!Trusted(folder.info.st_uid)) {
    return Refused(folder.shown + " is " + Owned(folder.info) + ", who may rename what it holds" +
                   kept);
  }
  if ((folder.info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return Status::Ok();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(folder.info.st_mode & 07777));
  if ((folder.info.st_mode & S_ISVTX) == 0) {
    return Refused(folder.shown + " is a folder others may write in (mode " + mode +
                   ", not sticky), where anyone may rename what it holds" + kept);
  }
  if (Trusted(entry.info.st_uid)) return Status::Ok();
  return Refused(entry.shown + " is " + Owned(entry.info) +
                 " in a folder others may write in (mode " + mode +
                 "), where its owner may rename it" + kept);
}

// A folder opened, as fstat found it.
struct Opened {
  OwnedFd fd;
  struct stat info {};
};

// A step looks at the next entry by its name below the last folder opened
// (`base_`, then `prefix_`), one call a step: every step on that prefix was
// judged, so no one but root and this run's user can change where it leads.
// The folder reached is opened at the end, or where a step needs it open,
// and must be the very one looked at.
class PathWalk {
 public:
  explicit PathWalk(const WalkRules& rules) : rules_(rules) {}

  Result<Walked> Run(const Walked* from, const std::string& path) {
    Status status = Status::Ok();
    if (from == nullptr) {
      status = Start(!path.empty() && path[0] == '/' ? "/" : ".");
    } else {
      base_ = from->fd();
      way_ = {{from->info, from->shown}};
    }
    if (status.ok()) status = Follow(path, true);
    if (status.ok() && (rules_.storeRules || rules_.judgeReached) && walked_.complete) {
      // Nothing this run makes in the folder reached may be renamed by anyone else.
      Place ours = way_.back();
      ours.info.st_uid = 0;
      status = StepStays(way_.back(), ours, rules_.storeRules);
    }
    // A walk that stopped short hands over where it stopped only as looked at.
    if (status.ok() && walked_.complete) status = Open();
    if (status.ok() && walked_.complete && walked_.fd() < 0) {  // still where it started
      walked_.held = OwnedFd(fcntl(base_, F_DUPFD_CLOEXEC, 0));
      if (walked_.fd() < 0) status = FromErrno(errno);
    }
    if (!status.ok()) return status;
    if (!walked_.complete) walked_.held = OwnedFd();
    walked_.info = way_.back().info;
    walked_.shown = way_.back().shown;
    return std::move(walked_);
  }

 private:
  // After each of the path's own elements, the folder it led to is told.
  Status Follow(const std::string& path, bool own) {
    for (const std::string& name : PathElements(path)) {
      // Opened now and then, so that no name given to the kernel grows long.
      Status status = prefix_.size() > PATH_MAX / 2 ? Open() : Status::Ok();
      if (status.ok() && name != ".") status = name == ".." ? Up() : Into(name);
      if (!status.ok() || !walked_.complete) return status;
      if (own) walked_.reached.push_back(IdentityOf(way_.back().info));
    }
    return Status::Ok();
  }

  // The machine's root, or the working folder: taken as they are.
  Status Start(const char* folder) {
    base_ = AT_FDCWD;
    prefix_ = folder;
    way_ = {{{}, folder}};
    return fstatat(AT_FDCWD, folder, &way_[0].info, 0) == 0 ? Status::Ok() : FromErrno(errno);
  }

  Result<Opened> OpenAt(const std::string& name, int flags) const {
    Opened opened{OwnedFd(openat(base_, name.c_str(), flags | O_DIRECTORY | O_CLOEXEC))};
    if (opened.fd.get() < 0 || fstat(opened.fd.get(), &opened.info) != 0) return FromErrno(errno);
    return opened;
  }

  // Goes on from `fd`, the folder the walk is at now.
  void Enter(OwnedFd fd) {
    walked_.held = std::move(fd);
    base_ = walked_.fd();
    prefix_.clear();
  }

  // Opens the folder the walk is at, which must be the one looked at.
  Status Open() {
    if (prefix_.empty()) return Status::Ok();
    Result<Opened> opened = OpenAt(prefix_, O_PATH | O_NOFOLLOW);
    if (!opened.ok()) return opened.status();
    if (!(IdentityOf(opened.value().info) == IdentityOf(way_.back().info))) {
      return Raced(way_.back().shown + " was replaced");
    }
    way_.back().info = opened.value().info;
    Enter(std::move(opened.value().fd));
    return Status::Ok();
  }

  // A step into `name`, looked at, or as the walk has just `made` it.
  Status Into(const std::string& name, Opened* made = nullptr) {
    Place next{{}, Join(way_.back().shown, name)};
    if (made != nullptr) {
      next.info = made->info;
    } else if (fstatat(base_, Join(prefix_, name).c_str(), &next.info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && rules_.missing == Missing::Make) return Make(name);
      if (errno != ENOENT || rules_.missing != Missing::Stop) {
        return FromErrno(errno, ErrnoCall::LookUp);
      }
      walked_.complete = false;
      return Status::Ok();
    }
    const Status status = StepStays(way_.back(), next, rules_.storeRules);
    if (!status.ok()) return status;
    if (S_ISLNK(next.info.st_mode)) return Through(next, name);
    if (!S_ISDIR(next.info.st_mode)) return FromErrno(ENOTDIR);
    way_.push_back(std::move(next));
    if (made != nullptr) {
      Enter(std::move(made->fd));
    } else {
      prefix_ = Join(prefix_, name);
    }
    return Status::Ok();
  }

  // A ".." is taken only back to the folder the walk came from, and only
  // out of a folder no one else can move; out of where it started, to the
  // folder it is in now.
  Status Up() {
    const Place& here = way_.back();
    const Place* const back = way_.size() > 1 ? &way_[way_.size() - 2] : nullptr;
    Place up{{}, back != nullptr ? back->shown : Join(here.shown, "..")};
    const std::string below = Join(prefix_, "..");
    if (fstatat(base_, below.c_str(), &up.info, AT_SYMLINK_NOFOLLOW) != 0) return FromErrno(errno);
    if (IdentityOf(up.info) == IdentityOf(here.info)) return Status::Ok();  // "/.." is "/"
    Status status = StepStays(up, here, rules_.storeRules);
    if (status.ok() && back != nullptr && !(IdentityOf(back->info) == IdentityOf(up.info))) {
      status = Raced(here.shown + " was moved out of " + up.shown);
    }
    if (!status.ok()) return status;
    if (back != nullptr) way_.pop_back();
    way_.back() = std::move(up);
    prefix_ = below;
    return Status::Ok();
  }

  // A link judged as any step goes on from its folder, or from the machine's
  // root. A link in /proc (/proc/PID/root, /proc/self/fd/N, /proc/self) is
  // the kernel's own: its text names a place as another process, or another
  // mount namespace, sees it, so it says nothing true here. The kernel opens
  // it, and what it opened is judged by whose it is. Which folder is /proc's
  // is asked of the folder itself: such links tell no size of their own.
  Status Through(const Place& link, const std::string& name) {
    if (!rules_.followLinks || ++followed_ > kMaxLinks) return FromErrno(ELOOP);
    walked_.links.push_back(IdentityOf(link.info));
    const Status opened = Open();
    if (!opened.ok()) return opened;
    struct statfs where {};
    if (fstatfs(base_, &where) != 0) return FromErrno(errno);
    if (where.f_type == PROC_SUPER_MAGIC) {
      Result<Opened> opened = OpenAt(name, O_PATH);
      if (!opened.ok()) return opened.status();
      if (!Trusted(opened.value().info.st_uid)) {
        return Refused(link.shown + " leads to " + Owned(opened.value().info) +
                       "; a path is followed only into folders of root or of this run's user");
      }
      way_ = {{opened.value().info, link.shown}};
      Enter(std::move(opened.value().fd));
      return Status::Ok();
    }
    char target[PATH_MAX];
    const ssize_t size = readlinkat(base_, Join(prefix_, name).c_str(), target, sizeof target);
    if (size < 0) return FromErrno(errno);
    if (static_cast<std::size_t>(size) >= sizeof target) return FromErrno(ENAMETOOLONG);
    const std::string text(target, static_cast<std::size_t>(size));
    const Status rooted = !text.empty() && text[0] == '/' ? Start("/") : Status::Ok();
    return rooted.ok() ? Follow(text, false) : rooted;
  }

  // A folder made here, set up through its own descriptor so that nothing
  // put in its place meanwhile is changed: exactly the mode asked for,
  // whatever the umask, and flushed into its parent, since it lasts a power
  // loss only then, before anything is made in it.
  Status Make(const std::string& name) {
    const Status opened = Open();
    if (!opened.ok()) return opened;
    if (mkdirat(base_, name.c_str(), rules_.mode) != 0) {
      if (errno != EEXIST) return FromErrno(errno);
      return Into(name);  // another run made it meanwhile
    }
    Result<Opened> made = OpenAt(name, O_RDONLY | O_NOFOLLOW);
    if (!made.ok()) return made.status();
    const OwnedFd parent(openat(base_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fchmod(made.value().fd.get(), rules_.mode) != 0 || parent.get() < 0 ||
        fsync(parent.get()) != 0) {
      return FromErrno(errno);
    }
    return Into(name, &made.value());
  }

  const WalkRules& rules_;
  Walked walked_;           // `held`: the last folder the walk opened
  int base_ = AT_FDCWD;     // that folder, or where the walk started
  std::string prefix_;      // the walk's place below it, looked at but not opened
  std::vector<Place> way_;  // the folders from where the walk started to where it is
  int followed_ = 0;
};

}  // namespace

Result<Walked> WalkPath(const Walked* from, const std::string& path, const WalkRules& rules) {
  return PathWalk(rules).Run(from, path);
}

std::vector<std::string> PathElements(const std::string& path) {
  std::vector<std::string> elements;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elements;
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
