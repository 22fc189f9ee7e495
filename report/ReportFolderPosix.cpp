/*
 * Turns a report path into a walked-to folder plus the last name in it. One finished walk can be
 * parked under its path and handed out once, so a later step starts from the folder already
 * reached instead of walking again. Paths that spell one of the run's own streams are told apart
 * by their text alone, with no look at the file system.
 */
#include "report/ReportFolderPosix.h"

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/ErrnoPosix.h"
#include "platform/LastName.h"

namespace {

struct Kept {
  std::string path;
  ReportFolder folder;
};
// A single slot: keeping a second walk drops the first.
std::optional<Kept> keptWalk;

}  // namespace

Result<ReportFolder> WalkToReportFolder(const std::string& path, Missing missing, bool wholePath) {
  LastName<std::string> split = SplitLastName(path, '/');
  const bool namesFolder = split.name.empty() || split.name == "." || split.name == "..";
  if (namesFolder && !wholePath) return FromErrno(EISDIR);
  WalkRules rules;
  rules.missing = missing;
  Result<Walked> walked = WalkPath(nullptr, namesFolder ? path : split.folder, rules);
  if (!walked.ok()) return walked.status();
  // An empty name tells the caller that the folder itself is what the path names.
  return ReportFolder{std::move(walked.value()), namesFolder ? std::string() : split.name};
}

void KeepReportFolder(const std::string& path, ReportFolder folder) {
  keptWalk = Kept{path, std::move(folder)};
}

Result<ReportFolder> TakeReportFolder(const std::string& path) {
  // The match is by exact text, so another spelling of the same place is walked anew.
  if (keptWalk && keptWalk->path == path) {
    ReportFolder folder = std::move(keptWalk->folder);
    keptWalk.reset();
    return folder;
  }
  return WalkToReportFolder(path, Missing::Fail);
}

std::optional<int> NamedStream(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // The path as it reads once "//", "/./" and "/../" are taken out by its
  // text: these names are the run's own streams, not files in /dev.
  std::vector<std::string> kept;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    // A ".." at the root has nothing to drop and is ignored, so "/../dev/./stdout" still ends as
    // "/dev/stdout".
    if (element == ".." && !kept.empty()) kept.pop_back();
    if (!element.empty() && element != "." && element != "..") kept.push_back(element);
    start = end + 1;
  }
  std::string canonical;
  for (const std::string& element : kept) canonical += "/" + element;
  if (canonical == "/dev/stdin") return 0;
  if (canonical == "/dev/stdout") return 1;
  if (canonical == "/dev/stderr") return 2;
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!canonical.starts_with(prefix)) continue;
    const char* const digits = canonical.c_str() + prefix.size();
    const char* const end = canonical.c_str() + canonical.size();
    int fd = -1;
    const auto [last, error] = std::from_chars(digits, end, fd);
    // The number must fill the rest of the path: "3x" and "3/4" stop short of the end, and one too
    // large for an int sets the error.
    if (digits == end || *digits == '-' || error != std::errc() || last != end) break;
    return fd;
  }
  return std::nullopt;
}
