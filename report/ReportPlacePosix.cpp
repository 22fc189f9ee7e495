#include "report/ReportPlacePosix.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "platform/ErrnoPosix.h"
#include "store/RegistryPosix.h"

namespace {

// Whether a failed walk says only that nothing lies that way: the place is
// not there, or no run could reach it (a rule refused a step, a file on the
// way, no right, a loop).
bool LeadsNowhere(const Status& status) {
  const int code = status.code();
  return status.kind() == Status::Kind::Absent || code == 0 || code == ENOTDIR || code == EACCES ||
         code == ELOOP || code == ENAMETOOLONG || code == EISDIR;
}

}  // namespace

ReportPlace StoreHolds(std::initializer_list<Identity> places, bool writtenThrough,
                       std::string& why) {
  std::vector<Identity> store;
  const Status walked = SystemPosixRegistry().Places(writtenThrough, store);
  if (!walked.ok() && !LeadsNowhere(walked)) {
    why = walked.Reason();
    return ReportPlace::Unknown;
  }
  for (const Identity& place : places) {
    for (const Identity& own : store) {
      if (place == own) return ReportPlace::InsideStore;
    }
  }
  return ReportPlace::Outside;
}

ReportPlace PlaceOfReport(const ReportFolder& folder, ReportEntry& entry, std::string& why) {
  entry = {};
  const Identity here = IdentityOf(folder.folder.info);
  if (folder.name.empty()) return StoreHolds({here}, false, why);
  entry.looked =
      fstatat(folder.folder.fd(), folder.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) == 0
          ? Status::Ok()
          : FromErrno(errno, ErrnoCall::LookUp);
  if (!entry.looked.ok() && !LeadsNowhere(entry.looked)) {
    why = entry.looked.Describe("cannot look at the report");
    return ReportPlace::Unknown;
  }
  return entry.looked.ok() ? StoreHolds({here, IdentityOf(entry.info)}, false, why)
                           : StoreHolds({here}, false, why);
}

ReportPlace WhereReportLies(const std::string& path, std::string& why) {
  if (const std::optional<int> stream = NamedStream(path)) {
    struct stat opened {};
    // A stream that is not open cannot be written, let alone into the store.
    if (fstat(*stream, &opened) != 0) return ReportPlace::Outside;
    return StoreHolds({IdentityOf(opened)}, true, why);
  }
  // A path that names a folder: that folder is the report. A missing folder
  // is judged by the deepest one there: inside the store, the run itself
  // might make the rest as the store's own.
  Result<ReportFolder> walked = WalkToReportFolder(path, Missing::Stop, true);
  if (!walked.ok()) {
    // A refusal by the walk's rules, or a path that leads nowhere: the
    // report is not written there either, and the writer says why.
    if (LeadsNowhere(walked.status())) return ReportPlace::Outside;
    why = walked.status().Reason();
    return ReportPlace::Unknown;
  }
  ReportFolder& place = walked.value();
  if (!place.folder.complete) return StoreHolds({IdentityOf(place.folder.info)}, false, why);
  ReportEntry entry;
  const ReportPlace found = PlaceOfReport(place, entry, why);
  if (!place.name.empty()) KeepReportFolder(path, std::move(place));
  return found;
}

ReportPlace WhereStreamLies(std::FILE* stream, std::string& why) {
  const int fd = fileno(stream);
  struct stat opened {};
  // A stream that is not open cannot be written, let alone into the store.
  if (fd < 0 || fstat(fd, &opened) != 0) return ReportPlace::Outside;
  return StoreHolds({IdentityOf(opened)}, true, why);
}
