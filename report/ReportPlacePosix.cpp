#include "report/ReportPlacePosix.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ErrnoPosix.h"
#include "platform/LastName.h"
#include "store/RegistryPosix.h"

namespace {

// The walk WhereReportLies made, and of which path.
std::optional<std::pair<std::string, ReportFolder>> keptWalk;

// Whether a failed walk or look says only that nothing lies that way: the
// place is not there, or no run could reach it (a rule refused a step, a
// folder moved on the way, a file on the way, no right, a loop).
bool LeadsNowhere(const Status& status) {
  const int code = status.code();
  return status.kind() == Status::Kind::Absent || code == EACCES || code == EAGAIN ||
         code == ENOTDIR || code == ELOOP || code == ENAMETOOLONG || code == EISDIR;
}

// Walks to the folder of `path`; to the folder itself, with the report's
// name empty, for a path that names one when `wholePath`, else EISDIR.
Result<ReportFolder> WalkToReportFolder(const std::string& path, Missing missing, bool wholePath) {
  const LastName<std::string> split = SplitLastName(path, '/');
  const bool namesFolder = split.name.empty() || split.name == "." || split.name == "..";
  if (namesFolder && !wholePath) return FromErrno(EISDIR);
  WalkRules rules;
  rules.missing = missing;
  rules.judgeReached = true;
  Result<Walked> walked = WalkPath(nullptr, namesFolder ? path : split.folder, rules);
  if (!walked.ok()) return walked.status();
  return ReportFolder{std::move(walked.value()), namesFolder ? std::string() : split.name};
}

// A stream that is not open cannot be written, let alone into the store.
ReportPlace StreamPlace(int fd, std::string& why) {
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0) return ReportPlace::Outside;
  return StoreHolds({IdentityOf(opened)}, true, why);
}

}  // namespace

Result<ReportFolder> TakeReportFolder(const std::string& path) {
  if (!keptWalk || keptWalk->first != path) return WalkToReportFolder(path, Missing::Fail, false);
  ReportFolder folder = std::move(keptWalk->second);
  keptWalk.reset();
  return folder;
}

std::optional<int> NamedStream(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // The path as it reads once "//", "/./" and "/../" are taken out by its
  // text: these names are the run's own streams, not files in /dev.
  std::string canonical;
  for (const std::string& element : PathElements(path)) {
    if (element == "..") canonical.erase(std::min(canonical.rfind('/'), canonical.size()));
    if (element != "." && element != "..") canonical += "/" + element;
  }
  if (canonical == "/dev/stdin") return 0;
  if (canonical == "/dev/stdout") return 1;
  if (canonical == "/dev/stderr") return 2;
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!canonical.starts_with(prefix)) continue;
    const char* const end = canonical.c_str() + canonical.size();
    int fd = -1;
    const auto [last, error] = std::from_chars(canonical.c_str() + prefix.size(), end, fd);
    if (error == std::errc() && last == end && canonical[prefix.size()] != '-') return fd;
  }
  return std::nullopt;
}

ReportPlace StoreHolds(std::initializer_list<Identity> places, bool writtenThrough,
                       std::string& why) {
  std::vector<Identity> store;
  const Status walked = SystemPosixRegistry().Places(writtenThrough, store);
  if (!walked.ok() && !LeadsNowhere(walked)) {
    why = walked.Reason();
    return ReportPlace::Unknown;
  }
  for (const Identity& place : places) {
    if (std::find(store.begin(), store.end(), place) != store.end()) return ReportPlace::InsideStore;
  }
  return ReportPlace::Outside;
}

ReportPlace PlaceOfReport(const ReportFolder& folder, ReportEntry& entry, std::string& why) {
  entry = {};
  const Identity here = IdentityOf(folder.folder.info);
  // A missing folder is judged by the deepest one there: inside the store,
  // the run itself might make the rest as the store's own.
  if (!folder.folder.complete || folder.name.empty()) return StoreHolds({here}, false, why);
  entry.looked =
      fstatat(folder.folder.fd(), folder.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) == 0
          ? Status::Ok()
          : FromErrno(errno, ErrnoCall::LookUp);
  if (entry.looked.ok()) return StoreHolds({here, IdentityOf(entry.info)}, false, why);
  if (LeadsNowhere(entry.looked)) return StoreHolds({here}, false, why);
  why = entry.looked.Describe("cannot look at the report");
  return ReportPlace::Unknown;
}

ReportPlace WhereReportLies(const std::string& path, std::string& why) {
  if (const std::optional<int> stream = NamedStream(path)) return StreamPlace(*stream, why);
  // A path that names a folder: that folder is the report.
  Result<ReportFolder> walked = WalkToReportFolder(path, Missing::Stop, true);
  if (!walked.ok()) {
    // A refusal by the walk's rules, or a path that leads nowhere: the
    // report is not written there either, and the writer says why.
    if (LeadsNowhere(walked.status())) return ReportPlace::Outside;
    why = walked.status().Reason();
    return ReportPlace::Unknown;
  }
  ReportEntry entry;
  const ReportPlace found = PlaceOfReport(walked.value(), entry, why);
  if (walked.value().folder.complete && !walked.value().name.empty()) {
    keptWalk.emplace(path, std::move(walked.value()));
  }
  return found;
}

ReportPlace WhereStreamLies(std::FILE* stream, std::string& why) {
  return StreamPlace(fileno(stream), why);
}
