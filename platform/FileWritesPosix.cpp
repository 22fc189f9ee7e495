#include "platform/FileWritesPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <optional>

#include "platform/TempFileName.h"

namespace {

// A taken name is asked again with another number this often before the
// write fails: past that, someone is holding names on purpose.
constexpr int kTempNameTries = 16;

// A number another user cannot foresee, and so cannot take beforehand as a
// name: the clock's nanoseconds, mixed so that every bit depends on all.
unsigned long UnforeseenNumber() {
  static std::uint64_t calls = 0;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t mixed = static_cast<std::uint64_t>(now.tv_nsec) ^
                        (static_cast<std::uint64_t>(now.tv_sec) << 30) ^ (++calls << 52);
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
  return static_cast<unsigned long>((mixed ^ (mixed >> 31)) & 0xFFFFFFFFu);
}

// Errors of making a file that say the folder takes none at all.
bool RefusesEveryNewFile(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == EDQUOT;
}

// An append-only folder takes a new file but lets it be neither renamed
// nor removed, so every try would leave a temporary file there for good; an
// immutable one takes none. Told by the folder's own attributes before
// anything is made; where the kernel tells none, the write goes on.
Status TakesReplacements(int folder) {
  struct statx seen {};
  if (statx(folder, "", AT_EMPTY_PATH, 0, &seen) != 0) return Status::Ok();
  if ((seen.stx_attributes & STATX_ATTR_IMMUTABLE) != 0) {
    return Status::Of(Status::Kind::Failed,
                      "the folder is immutable: no file can be made, renamed or removed there",
                      EPERM);
  }
  if ((seen.stx_attributes & STATX_ATTR_APPEND) != 0) {
    return Status::Of(Status::Kind::Failed,
                      "the folder is append-only: a file made there could not be renamed or "
                      "removed",
                      EPERM);
  }
  return Status::Ok();
}

// The mode a temporary file is made with: its maker's alone, so that no
// other user can open it, let alone lock it, before the run holds its own
// lock. It gets the mode it ends with only then.
constexpr mode_t kTempFileMode = 0600;

// The lock that tells a temporary file being written: the writer holds a
// write lock on it from just after its making to its rename, and a
// clean-up removes only a file it can lock itself. It belongs to the open
// file, not to a process id, so it holds across PID namespaces and reused
// ids, and the kernel drops it with the last descriptor of a killed run.
bool LockWhole(int fd, short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

struct TempFile {
  int fd = -1;
  std::string name;
  struct stat made {};
};

// Makes a new file in `folder` under a temporary name no one holds and
// locks it before a byte goes in. A taken name leads to another; so does a
// file a clean-up removed before the lock was taken (it took the file for a
// leftover), or one another process locked first.
Result<TempFile> MakeTempFile(int folder, const Replacement& replacement,
                              const std::function<void(ReplaceStep)>& reached) {
  const unsigned long pid = static_cast<unsigned long>(getpid());
  int error = EEXIST;
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    TempFile temp;
    temp.name = TempFileName(pid, UnforeseenNumber());
    if (replacement.onTempName) replacement.onTempName(temp.name);
    temp.fd =
        openat(folder, temp.name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kTempFileMode);
    if (temp.fd < 0) {
      if (errno != EEXIST) return FromErrno(errno);
      continue;
    }
    reached(ReplaceStep::TempCreated);
    const bool locked = LockWhole(temp.fd, F_WRLCK);
    const int lockError = errno;
    if (fstat(temp.fd, &temp.made) != 0) {
      error = errno;
      unlinkat(folder, temp.name.c_str(), 0);
      close(temp.fd);
      return FromErrno(error);
    }
    if (temp.made.st_nlink == 0) {
      // Its name is gone, and may be someone else's by now: left alone.
      close(temp.fd);
      error = ENOENT;
      continue;
    }
    if (!locked && (lockError == EAGAIN || lockError == EACCES)) {
      unlinkat(folder, temp.name.c_str(), 0);
      close(temp.fd);
      error = lockError;
      continue;
    }
    // Any other refusal says the file system keeps no such locks: there no
    // clean-up can lock a file either, so none takes this one for a leftover.
    return temp;
  }
  return FromErrno(error);
}

// The umask of the process, which the kernel tells only by setting
// another: asked only for a new file that takes the mode it leaves.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Whether the new file takes an owner other than its maker: the replaced
// file's. It takes that owner, and then its permissions, only once it is in
// place: given before, it would let that owner rename the run's file away,
// or a file of their own over it, in a sticky folder.
bool TakesAnotherOwner(const struct stat& made, const Replacement& replacement) {
  const struct stat* old = replacement.keepOwnerOf;
  return old != nullptr && (made.st_uid != old->st_uid || made.st_gid != old->st_gid);
}

// Gives the file `made`, open as `fd`, the permissions `mode`.
bool GiveMode(int fd, const struct stat& made, mode_t mode) {
  return (made.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

// The permissions the new file ends with: the replaced one's, exactly
// `mode`, or `mode` as the umask leaves it.
mode_t FinalMode(const Replacement& replacement) {
  if (replacement.keepOwnerOf != nullptr) return replacement.keepOwnerOf->st_mode & 07777;
  if (replacement.exactMode) return replacement.mode & 07777;
  return replacement.mode & 07777 & ~CurrentUmask();
}

// Gives the new file in place the replaced one's owner, then its
// permissions (a change of owner may clear set-id bits).
bool GiveOwner(int fd, const struct stat& made, const struct stat& old) {
  return fchown(fd, old.st_uid, old.st_gid) == 0 && GiveMode(fd, made, old.st_mode & 07777);
}

// Whether what was written has reached the file system as the write asks: a
// durable write is flushed to the disk; any other passes a close, where a
// network file system tells of a write it could not make. That close is of
// a copy of `fd`, which keeps the file and its lock open until the rename.
bool Flushed(int fd, bool durable) {
  if (durable) return fsync(fd) == 0;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy >= 0 && close(copy) == 0;
}

// Removes the temporary file `name` from the folder `listing` if no one is
// writing it: a regular file of `user` that can be locked. The clean-up's
// read lock is refused only where a write lock is held, which only a writer
// takes: a reader's read lock (anyone who may open the file may take one)
// keeps no leftover. The file goes by name only while the name still leads
// to the very file locked, and a link is never followed.
bool RemoveIfLeftOver(int listing, const char* name, uid_t user) {
  struct stat named {};
  if (fstatat(listing, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      named.st_uid != user) {
    return false;
  }
  const int fd = openat(listing, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat locked {};
  struct stat now {};
  const bool removed =
      fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) && locked.st_uid == user &&
      LockWhole(fd, F_RDLCK) && fstatat(listing, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == locked.st_dev && now.st_ino == locked.st_ino && unlinkat(listing, name, 0) == 0;
  close(fd);
  return removed;
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&ending, signal);
  sigprocmask(SIG_BLOCK, &ending, &before_);
}

EndingSignalsHeld::~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

Replaced ReplaceFile(int folder, const std::string& name, const Replacement& replacement) {
  const auto reached = [&replacement](ReplaceStep step) {
    if (replacement.onStep) replacement.onStep(step);
  };
  const Status takes = TakesReplacements(folder);
  if (!takes.ok()) return {takes, true};
  // Also where the disk is full: what leftovers held is free again.
  RemoveStaleTempFiles(folder);
  const EndingSignalsHeld held;
  const Result<TempFile> made = MakeTempFile(folder, replacement, reached);
  if (!made.ok()) return {made.status(), RefusesEveryNewFile(made.status().code())};
  const TempFile& temp = made.value();

  // Locked, the file takes the mode it ends with. One that takes another
  // owner takes both once it is in place, where root's run gives them; a
  // run of another user, which may give no owner but its own, finds out
  // before the old file is replaced, and leaves it as it was.
  const bool anotherOwner = TakesAnotherOwner(temp.made, replacement);
  const bool ownerOnceInPlace = anotherOwner && geteuid() == 0;
  Status status = Status::Ok();
  if (anotherOwner && !ownerOnceInPlace) {
    if (!GiveOwner(temp.fd, temp.made, *replacement.keepOwnerOf)) status = FromErrno(errno);
  } else if (!anotherOwner && !GiveMode(temp.fd, temp.made, FinalMode(replacement))) {
    status = FromErrno(errno);
  }
  for (std::size_t part = 0; status.ok() && part < replacement.parts.size(); ++part) {
    const std::string_view bytes = replacement.parts[part];
    status = WriteAll(temp.fd, bytes.data(), bytes.size());
    if (status.ok() && part + 1 < replacement.parts.size()) reached(ReplaceStep::PartWritten);
  }
  if (status.ok()) reached(ReplaceStep::TempWritten);
  if (status.ok() && !Flushed(temp.fd, replacement.durable)) status = FromErrno(errno);
  if (status.ok()) reached(ReplaceStep::TempFlushed);
  if (status.ok() && renameat(folder, temp.name.c_str(), folder, name.c_str()) != 0) {
    status = FromErrno(errno);
  }
  if (!status.ok()) {
    unlinkat(folder, temp.name.c_str(), 0);
    close(temp.fd);
    return {status, false};
  }
  // Given through the descriptor that was renamed, held and locked
  // through the rename.
  if (ownerOnceInPlace && !GiveOwner(temp.fd, temp.made, *replacement.keepOwnerOf)) {
    status = FromErrno(errno);
  }
  // In place, the file is no temporary one any more, and its lock may go.
  // What a close could tell was asked before the rename.
  close(temp.fd);
  if (!status.ok()) return {status, false};
  reached(ReplaceStep::Renamed);
  // The rename is durable only once the folder is.
  if (replacement.durable && fsync(folder) != 0) return {FromErrno(errno), false};
  if (replacement.durable) reached(ReplaceStep::FolderFlushed);
  return {};
}

void RemoveStaleTempFiles(int folder) {
  // Read straight from the kernel: no stream of entries to set up for the
  // few calls a folder's listing takes.
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  // Asked only once a temporary name is there: most folders hold none.
  std::optional<uid_t> user;
  int looked = 0;
  int removed = 0;
  alignas(dirent64) char buffer[16384];
  for (ssize_t got; looked < kStaleNamesLooked && removed < kStaleFilesRemoved &&
                    (got = getdents64(listing, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got && looked < kStaleNamesLooked && removed < kStaleFilesRemoved;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      // The maker's id in the name tells nothing here: it may be of another
      // PID namespace, or reused. The lock tells.
      unsigned long maker = 0;
      if (!TempFileOwner(entry->d_name, maker)) continue;
      ++looked;
      if (!user) user = geteuid();
      if (RemoveIfLeftOver(listing, entry->d_name, *user)) ++removed;
    }
  }
  close(listing);
}
