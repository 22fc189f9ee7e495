#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/FileWritesPosix.h"
#include "report/ReportFile.h"
#include "report/ReportPlacePosix.h"

namespace {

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
  const Status outside = CheckOutsideStore(StoreHolds({IdentityOf(opened)}, true, why), why);
  if (!outside.ok()) return outside;
  return WriteAll(fd, text.data(), text.size());
}

// Opens what was found in the folder for `flags`, never following a link nor
// waiting for a FIFO's reader; EBUSY when something else has taken its place.
Result<int> OpenFound(const ReportFolder& place, int flags, const struct stat& found,
                      struct stat* opened = nullptr) {
  const int fd = openat(place.folder.fd(), place.name.c_str(),
                        flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return FromErrno(errno);
  struct stat now {};
  const int error = fstat(fd, &now) != 0 ? errno : IdentityOf(now) == IdentityOf(found) ? 0 : EBUSY;
  if (error != 0) {
    close(fd);
    return FromErrno(error);
  }
  if (opened != nullptr) *opened = now;
  return fd;
}

// A FIFO, socket or device named directly. A FIFO without a reader (and a
// socket, which cannot be opened) fails at once rather than waiting.
Status WriteToSpecialFile(const ReportFolder& place, const std::string& text,
                          const struct stat& found) {
  const Result<int> opened = OpenFound(place, O_WRONLY, found);
  if (!opened.ok()) return opened.status();
  const int fd = opened.value();
  // Once open, a slow reader or terminal is waited on like any stream.
  const int flags = fcntl(fd, F_GETFL);
  const Status status = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0
                            ? WriteAll(fd, text.data(), text.size())
                            : FromErrno(errno);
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
  const Result<int> open = OpenFound(place, O_WRONLY, found, &opened);
  if (!open.ok()) return open.status();
  const int fd = open.value();
  if (opened.st_nlink > 1) {
    close(fd);
    return Failure(refusal.Reason() +
                   ", and the report has other links, so it is not written in place");
  }
  // The file itself is written, not its folder: it may be the store's value
  // or lock mounted over the report's name.
  std::string why;
  const Status outside = CheckOutsideStore(StoreHolds({IdentityOf(opened)}, true, why), why);
  if (!outside.ok()) {
    close(fd);
    return outside;
  }
  Status status = WriteAll(fd, text.data(), text.size());
  if (status.ok() && ftruncate(fd, static_cast<off_t>(text.size())) != 0) status = FromErrno(errno);
  return close(fd) == 0 || !status.ok() ? status : FromErrno(errno);
}

// A later run usually writes the very line the report already holds: then
// it is a good report as it is, and only its time is renewed where this run
// may, sparing a new file and a rename (which on ext4 also starts writing the
// new file's data out).
bool AlreadyHolds(const ReportFolder& place, const struct stat& found, const std::string& text) {
  if (static_cast<std::uint64_t>(found.st_size) != text.size()) return false;
  const Result<int> opened = OpenFound(place, O_RDONLY, found);
  if (!opened.ok()) return false;
  const int fd = opened.value();
  std::string held(text.size() + 1, '\0');
  const ssize_t got = pread(fd, held.data(), held.size(), 0);
  const bool same =
      got == static_cast<ssize_t>(text.size()) && held.compare(0, text.size(), text) == 0;
  if (same) futimens(fd, nullptr);  // a report this run may not touch stays as good
  close(fd);
  return same;
}

// The kinds of file system the system mounts at /dev and below it: devtmpfs
// (which tells itself as tmpfs, or as ramfs without it), tmpfs (/dev/shm),
// devpts, mqueue and hugetlbfs. A folder on any other kind (a disk's, a
// network's) holds none of the system's device files.
bool OfDevKind(int folder) {
  constexpr long kMqueueMagic = 0x19800202;  // not in <linux/magic.h>
  struct statfs seen {};
  // Where the kernel tells no kind, the list of mounts tells.
  if (fstatfs(folder, &seen) != 0) return true;
  switch (static_cast<long>(seen.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case kMqueueMagic:
    case HUGETLBFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Without /proc (a plain chroot has none mounted) there is no list of
// mounts: the file systems are then those of /dev itself and of the folders
// in it, where the system mounts the others (/dev/pts, /dev/shm, ...).
Result<bool> OnDevOrInIt(dev_t device) {
  const int dev = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dev < 0) return errno == ENOENT ? Result<bool>(false) : Result<bool>(FromErrno(errno));
  struct stat seen {};
  bool found = fstat(dev, &seen) == 0 && seen.st_dev == device;
  DIR* const entries = fdopendir(dev);
  if (entries == nullptr) {
    const int error = errno;
    close(dev);
    return FromErrno(error);
  }
  for (const dirent* entry = nullptr; !found && (entry = readdir(entries)) != nullptr;) {
    const std::string_view name = entry->d_name;
    found = name != "." && name != ".." &&
            fstatat(dev, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(seen.st_mode) && seen.st_dev == device;
  }
  closedir(entries);
  return found;
}

// Whether `device`, of a kind /dev is made of, is one of the file systems
// mounted at the system's /dev or below it (devtmpfs, devpts, /dev/shm,
// /dev/mqueue, ...), as the kernel's list of this run's mounts tells: their
// links and files are the system's, however a path reaches them (a bind
// mount shows the same device).
Result<bool> OnSystemDev(dev_t device) {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return OnDevOrInIt(device);
  if (fd < 0) return FromErrno(errno);
  std::string mounts;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) mounts.append(buffer, got);
  const int error = errno;
  close(fd);
  if (got < 0) return FromErrno(error);
  // "ID PARENT MAJOR:MINOR ROOT POINT ...", a space in a name as "\040".
  for (std::size_t line = 0; line < mounts.size();) {
    std::size_t end = mounts.find('\n', line);
    if (end == std::string::npos) end = mounts.size();
    std::string_view fields[5];
    std::size_t at = line;
    for (std::string_view& field : fields) {
      const std::size_t next = std::min(mounts.find(' ', at), end);
      field = std::string_view(mounts).substr(at, next - at);
      at = std::min(next + 1, end);
    }
    unsigned major = 0;
    unsigned minor = 0;
    const std::size_t colon = fields[2].find(':');
    const std::string_view point = fields[4];
    if (colon != std::string_view::npos &&
        std::from_chars(fields[2].data(), fields[2].data() + colon, major).ec == std::errc() &&
        std::from_chars(fields[2].data() + colon + 1, fields[2].data() + fields[2].size(), minor)
                .ec == std::errc() &&
        makedev(major, minor) == device && (point == "/dev" || point.starts_with("/dev/"))) {
      return true;
    }
    line = end + 1;
  }
  return false;
}

Status Replace(const ReportFolder& place, const std::string& text, const struct stat* old) {
  Replacement report;
  report.parts = {text};
  report.keepOwnerOf = old;
  const Replaced replaced = ReplaceFile(place.folder.fd(), place.name, report);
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
  // The list of mounts is read only where it may tell /dev.
  const Result<bool> inDev =
      OfDevKind(place.folder.fd()) ? OnSystemDev(place.folder.info.st_dev) : false;
  if (!inDev.ok()) return inDev.status();
  if (inDev.value()) {
    const mode_t kind = entry.info.st_mode & S_IFMT;
    if (!entry.looked.ok()) {
      if (entry.looked.kind() != Status::Kind::Absent) return entry.looked;
      return Failure("/dev is the system's, and no report is made there");
    }
    if (kind == S_IFDIR) return FromErrno(EISDIR);
    if (kind == S_IFREG || kind == S_IFLNK) {
      return Failure("what /dev holds is the system's, never replaced by a report");
    }
    return WriteToSpecialFile(place, text, entry.info);
  }
  if (!entry.looked.ok()) {
    if (entry.looked.kind() != Status::Kind::Absent) return entry.looked;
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
  if (const std::optional<int> stream = NamedStream(path)) return WriteToStream(*stream, text);
  const Result<ReportFolder> place = TakeReportFolder(path);
  if (!place.ok()) return place.status();
  return ReplaceIn(place.value(), text);
}
