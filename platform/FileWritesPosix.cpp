#include "platform/FileWritesPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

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

// Gives the new file the replaced one's owner, then its permissions (a change
// of owner may clear set-id bits), or exactly `mode`.
bool SetOwnerAndMode(int fd, const Replacement& replacement) {
  const struct stat* old = replacement.keepOwnerOf;
  if (old == nullptr) return !replacement.exactMode || fchmod(fd, replacement.mode) == 0;
  struct stat made {};
  if (fstat(fd, &made) != 0) return false;
  if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
      fchown(fd, old->st_uid, old->st_gid) != 0) {
    return false;
  }
  return (made.st_mode & 07777) == (old->st_mode & 07777) || fchmod(fd, old->st_mode & 07777) == 0;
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
  const EndingSignalsHeld held;
  const unsigned long pid = static_cast<unsigned long>(getpid());
  std::string temp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kTempNameTries; ++tries) {
    temp = TempFileName(pid, UnforeseenNumber());
    fd = openat(folder, temp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, replacement.mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {errno, RefusesEveryNewFile(errno)};
  reached(ReplaceStep::TempCreated);

  int error = 0;
  const auto failed = [&error] {
    error = errno;
    return false;
  };
  bool ok = SetOwnerAndMode(fd, replacement) || failed();
  for (std::size_t part = 0; ok && part < replacement.parts.size(); ++part) {
    const std::string_view bytes = replacement.parts[part];
    ok = WriteAll(fd, bytes.data(), bytes.size()) || failed();
    if (ok && part + 1 < replacement.parts.size()) reached(ReplaceStep::PartWritten);
  }
  if (ok) reached(ReplaceStep::TempWritten);
  ok = ok && (!replacement.durable || fsync(fd) == 0 || failed());
  if (close(fd) != 0 && ok) ok = failed();
  if (ok) reached(ReplaceStep::TempFlushed);
  ok = ok && (renameat(folder, temp.c_str(), folder, name.c_str()) == 0 || failed());
  if (!ok) {
    unlinkat(folder, temp.c_str(), 0);
    return {error, false};
  }
  reached(ReplaceStep::Renamed);
  // The rename is durable only once the folder is.
  if (replacement.durable && fsync(folder) != 0) return {errno, false};
  if (replacement.durable) reached(ReplaceStep::FolderFlushed);
  return {};
}

void RemoveStaleTempFiles(int folder) {
  // Read straight from the kernel: no stream of entries to set up for the
  // few calls a folder's listing takes.
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  const uid_t user = geteuid();
  int looked = 0;
  int removed = 0;
  alignas(dirent64) char buffer[16384];
  for (ssize_t got; looked < kStaleNamesLooked && removed < kStaleFilesRemoved &&
                    (got = getdents64(listing, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got && looked < kStaleNamesLooked && removed < kStaleFilesRemoved;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      unsigned long pid = 0;
      if (!TempFileOwner(entry->d_name, pid) || pid == 0) continue;
      ++looked;
      struct stat found {};
      if (fstatat(listing, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(found.st_mode) || found.st_uid != user) {
        continue;
      }
      if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH &&
          unlinkat(listing, entry->d_name, 0) == 0) {
        ++removed;
      }
    }
  }
  close(listing);
}
