#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/ReportFile.h"
#include "app/ReportFolderPosix.h"
#include "store/FileWritesPosix.h"

namespace {


Status Written(bool ok) { return ok ? Status::Ok() : ErrnoFailure(errno); }

// The descriptor a report path names by its own text, or -1: the run's
// standard streams, written as they were opened, whatever they lead to (a
// file opened for appending, a pipe, the journal's socket, a terminal).
int NamedStream(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view number = std::string_view(path).substr(prefix.size());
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

// Holds back the signals that end a run from a terminal or a service
// manager while a file is half made: they arrive once it is whole or gone.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, &before_);
  }
  ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// Opens what was found in the folder for `flags`, never following a link nor
// waiting for a FIFO's reader; -1 (errno EBUSY) when something else has
// taken its place.
int OpenFound(const ReportFolder& place, int flags, const struct stat& found) {
  const int fd = openat(place.fd, place.name.c_str(),
                        flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

// A FIFO, socket or device named directly. A FIFO without a reader (and a
// socket, which cannot be opened) fails at once rather than waiting.
Status WriteToSpecialFile(const ReportFolder& place, const std::string& text,
                          const struct stat& found) {
  const int fd = OpenFound(place, O_WRONLY, found);
  if (fd < 0) return ErrnoFailure(errno);
  // Once open, a slow reader or terminal is waited on like any stream.
  const int flags = fcntl(fd, F_GETFL);
  const Status status = Written(flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
                                WriteAll(fd, text.data(), text.size()));
  return close(fd) == 0 || !status.ok() ? status : ErrnoFailure(errno);
}

// Overwrites an existing report without emptying it first, then cuts it to
// the new length. Only for a report whose folder takes no new file.
Status OverwriteInPlace(const ReportFolder& place, const std::string& text,
                        const struct stat& found) {
  const EndingSignalsHeld held;
  const int fd = OpenFound(place, O_WRONLY, found);
  if (fd < 0) return ErrnoFailure(errno);
  const Status status = Written(WriteAll(fd, text.data(), text.size()) &&
                                ftruncate(fd, static_cast<off_t>(text.size())) == 0);
  return close(fd) == 0 || !status.ok() ? status : ErrnoFailure(errno);
}

enum class Replaced { Done, NoTempFile, Failed };

// A complete new file beside the report, renamed over it. `old` is the file
// replaced, if there is one: its permissions and owner go to the new file.
// `error` is errno of what failed.
Replaced WriteAndRename(const ReportFolder& place, const std::string& text,
                        const struct stat* old, int& error) {
  const int folder = place.fd;
  const std::string& name = place.name;
  RemoveStaleTempFiles(folder, name);

  const EndingSignalsHeld held;
  const std::string temp = TempName();
  const int fd = openat(folder, temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    error = errno;
    return Replaced::NoTempFile;
  }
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
  if (!ok) error = errno;
  if (close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (ok && renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) unlinkat(folder, temp.c_str(), 0);
  return ok ? Replaced::Done : Replaced::Failed;
}

// A later run usually writes the very line the report already holds: then
// it is a good report as it is, and only its time is renewed where this run
// may, sparing a new file and a rename (which on ext4 also starts writing the
// new file's data out).
bool AlreadyHolds(const ReportFolder& place, const struct stat& found,
                  const std::string& text) {
  if (static_cast<std::uint64_t>(found.st_size) != text.size()) return false;
  const int fd = OpenFound(place, O_RDONLY, found);
  if (fd < 0) return false;
  std::string held(text.size() + 1, '\0');
  const ssize_t got = pread(fd, held.data(), held.size(), 0);
  const bool same = got == static_cast<ssize_t>(text.size()) &&
                    held.compare(0, text.size(), text) == 0;
  if (same) futimens(fd, nullptr);  // a report this run may not touch stays as good
  close(fd);
  return same;
}

// ReplaceReport's work once the report's folder is open.
Status ReplaceIn(const ReportFolder& place, const std::string& text) {
  struct stat found {};
  int error = 0;
  if (fstatat(place.fd, place.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return ErrnoFailure(errno);
    return WriteAndRename(place, text, nullptr, error) == Replaced::Done ? Status::Ok()
                                                                         : ErrnoFailure(error);
  }
  // A link is replaced, whatever it points at: whoever may make one in the
  // report's folder must not lead the write anywhere else.
  if (S_ISLNK(found.st_mode)) {
    return WriteAndRename(place, text, nullptr, error) == Replaced::Done ? Status::Ok()
                                                                         : ErrnoFailure(error);
  }
  if (S_ISDIR(found.st_mode)) return ErrnoFailure(EISDIR);
  if (!S_ISREG(found.st_mode)) return WriteToSpecialFile(place, text, found);
  if (AlreadyHolds(place, found, text)) return Status::Ok();
  // A disk that takes no more data leaves the old report whole: only a
  // folder where no file can be made sends the line into the old one.
  switch (WriteAndRename(place, text, &found, error)) {
    case Replaced::Done:
      return Status::Ok();
    case Replaced::NoTempFile:
      return OverwriteInPlace(place, text, found);
    case Replaced::Failed:
      break;
  }
  return ErrnoFailure(error);
}

}  // namespace

Status ReplaceReport(const std::string& path, const std::string& text) {
  const int stream = NamedStream(path);
  if (stream >= 0) return Written(WriteAll(stream, text.data(), text.size()));
  ReportFolder place;
  const Status opened = OpenReportFolder(path, place);
  if (!opened.ok()) return opened;
  const Status replaced = ReplaceIn(place, text);
  close(place.fd);
  return replaced;
}
