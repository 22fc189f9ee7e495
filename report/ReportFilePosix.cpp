#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "report/ReportFile.h"
#include "report/ReportFolderPosix.h"
#include "report/ReportPlacePosix.h"
#include "platform/FileWritesPosix.h"

namespace {

Status Written(bool ok) { return ok ? Status::Ok() : FromErrno(errno); }

Status Failure(const std::string& reason) { return Status::Of(Status::Kind::Failed, reason); }

// The same answer as before the store was touched, asked again of what the
// write is about to use: the path may lead elsewhere by now, or lead into
// folders the run has only just made for the store.
Status CheckOutsideStore(ReportPlace place, const std::string& why) {
  switch (place) {
    case ReportPlace::Outside:
      return Status::Ok();
    case ReportPlace::InsideStore:
      return Failure("the report would lie inside the store");
    case ReportPlace::Unknown:
      break;
  }
  return Failure(why);
}

// One of the run's own streams: written as it is, unless it is open on the
// store's own file.
Status WriteToStream(int fd, const std::string& text) {
  struct stat opened {};
  if (fstat(fd, &opened) != 0) return FromErrno(errno);
  std::string why;
  const Status outside = CheckOutsideStore(StoreHolds({&opened}, why, true), why);
  if (!outside.ok()) return outside;
  return Written(WriteAll(fd, text.data(), text.size()));
}

// Opens what was found in the folder for `flags`, never following a link nor
// waiting for a FIFO's reader; -1 (errno EBUSY) when something else has
// taken its place.
int OpenFound(const ReportFolder& place, int flags, const struct stat& found,
              struct stat* opened = nullptr) {
  const int fd =
      openat(place.fd, place.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat now {};
  if (fstat(fd, &now) != 0 || now.st_dev != found.st_dev || now.st_ino != found.st_ino) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  if (opened != nullptr) *opened = now;
  return fd;
}

// A FIFO, socket or device named directly. A FIFO without a reader (and a
// socket, which cannot be opened) fails at once rather than waiting.
Status WriteToSpecialFile(const ReportFolder& place, const std::string& text,
                          const struct stat& found) {
  const int fd = OpenFound(place, O_WRONLY, found);
  if (fd < 0) return FromErrno(errno);
  // Once open, a slow reader or terminal is waited on like any stream.
  const int flags = fcntl(fd, F_GETFL);
  const Status status = Written(flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
                                WriteAll(fd, text.data(), text.size()));
  return close(fd) == 0 || !status.ok() ? status : FromErrno(errno);
}

// Overwrites an existing report without emptying it first, then cuts it to
// the new length: only for a report whose folder takes no new file
// (`refusal` says why not), and never through a file with another name,
// which would change that file too.
Status OverwriteInPlace(const ReportFolder& place, const std::string& text,
                        const struct stat& found, const Status& refusal) {
  const EndingSignalsHeld held;
  struct stat opened {};
  const int fd = OpenFound(place, O_WRONLY, found, &opened);
  if (fd < 0) return FromErrno(errno);
  if (opened.st_nlink > 1) {
    close(fd);
    return Failure(refusal.Reason() +
                   ", and the report has other links, so it is not written in place");
  }
  // The file itself is written, not its folder: it may be the store's value
  // or lock mounted over the report's name.
  std::string why;
  const Status outside = CheckOutsideStore(StoreHolds({&opened}, why, true), why);
  if (!outside.ok()) {
    close(fd);
    return outside;
  }
  const Status status = Written(WriteAll(fd, text.data(), text.size()) &&
                                ftruncate(fd, static_cast<off_t>(text.size())) == 0);
  return close(fd) == 0 || !status.ok() ? status : FromErrno(errno);
}

// A later run usually writes the very line the report already holds: then
// it is a good report as it is, and only its time is renewed where this run
// may, sparing a new file and a rename (which on ext4 also starts writing the
// new file's data out).
bool AlreadyHolds(const ReportFolder& place, const struct stat& found, const std::string& text) {
  if (static_cast<std::uint64_t>(found.st_size) != text.size()) return false;
  const int fd = OpenFound(place, O_RDONLY, found);
  if (fd < 0) return false;
  std::string held(text.size() + 1, '\0');
  const ssize_t got = pread(fd, held.data(), held.size(), 0);
  const bool same =
      got == static_cast<ssize_t>(text.size()) && held.compare(0, text.size(), text) == 0;
  if (same) futimens(fd, nullptr);  // a report this run may not touch stays as good
  close(fd);
  return same;
}

// Whether the open folder `fd` (as fstat found it) is the system's /dev or
// lies below it, whatever path led there: its links and files are the
// system's own. Told by identity, going up through ".." only while on /dev's
// own file system, so that a report elsewhere costs one stat.
bool InSystemDev(int fd, const struct stat& folder) {
  struct stat dev {};
  if (stat("/dev", &dev) != 0) return false;
  struct stat here = folder;
  int at = fd;
  bool inside = false;
  // No tree is deeper than a path may be long.
  for (int depth = 0; depth < PATH_MAX / 2 && here.st_dev == dev.st_dev; ++depth) {
    if (here.st_ino == dev.st_ino) {
      inside = true;
      break;
    }
    const int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat parent {};
    const bool moved = up >= 0 && fstat(up, &parent) == 0 &&
                       (parent.st_dev != here.st_dev || parent.st_ino != here.st_ino);
    if (at != fd) close(at);
    at = up;
    if (!moved) break;  // the top of the tree, or nothing more to look at
    here = parent;
  }
  if (at != fd && at >= 0) close(at);
  return inside;
}

Status Replace(const ReportFolder& place, const std::string& text, const struct stat* old) {
  Replacement report;
  report.parts = {text};
  report.keepOwnerOf = old;
  const Replaced replaced = ReplaceFile(place.fd, place.name, report);
  if (replaced.status.ok()) return Status::Ok();
  // A disk that takes no more data leaves the old report whole: only a
  // folder where no file can be made, or none put in place, sends the line
  // into the old one.
  if (old != nullptr && replaced.folderRefused) {
    return OverwriteInPlace(place, text, *old, replaced.status);
  }
  return replaced.status;
}

// ReplaceReport's work once the report's folder is open.
Status ReplaceIn(const ReportFolder& place, const std::string& text) {
  std::string why;
  ReportEntry entry;
  const Status outside = CheckOutsideStore(PlaceOfReport(place, entry, why), why);
  if (!outside.ok()) return outside;
  // In /dev only what is there as a device, FIFO or socket is written.
  if (InSystemDev(place.fd, entry.folder)) {
    const mode_t kind = entry.info.st_mode & S_IFMT;
    if (!entry.exists) {
      if (entry.error != ENOENT) return FromErrno(entry.error);
      return Failure("/dev is the system's, and no report is made there");
    }
    if (kind == S_IFDIR) return FromErrno(EISDIR);
    if (kind == S_IFREG || kind == S_IFLNK) {
      return Failure("what /dev holds is the system's, never replaced by a report");
    }
    return WriteToSpecialFile(place, text, entry.info);
  }
  // Left by killed runs; also when this run has nothing to write here.
  RemoveStaleTempFiles(place.fd);
  if (!entry.exists) {
    if (entry.error != ENOENT) return FromErrno(entry.error);
    return Replace(place, text, nullptr);
  }
  const struct stat& found = entry.info;
  if (S_ISDIR(found.st_mode)) return FromErrno(EISDIR);
  if (S_ISREG(found.st_mode) && AlreadyHolds(place, found, text)) return Status::Ok();
  // A link is replaced, whatever it points at: whoever may make one in the
  // report's folder must not lead the write anywhere else.
  if (S_ISLNK(found.st_mode)) return Replace(place, text, nullptr);
  if (!S_ISREG(found.st_mode)) return WriteToSpecialFile(place, text, found);
  return Replace(place, text, &found);
}

}  // namespace

Status ReplaceReport(const std::string& path, const std::string& text) {
  const int stream = NamedStream(path);
  if (stream >= 0) return WriteToStream(stream, text);
  ReportFolder place;
  const Status opened = OpenReportFolder(path, place);
  if (!opened.ok()) return opened;
  return ReplaceIn(place, text);
}
