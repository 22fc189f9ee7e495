#pragma once

#include <optional>
#include <string>

#include "platform/PathWalkPosix.h"
#include "platform/Status.h"

// The folder a report path names, walked to, and the report's name in it.
struct ReportFolder {
  Walked folder;
  std::string name;
};

// Walks to the folder of `path` (by WalkPath's rules, so that no one but
// root and this run's user can steer where it leads), for every step of the
// report's write to work relative to it: what is swapped into the path
// afterwards is never written. With Missing::Stop, a missing folder ends
// the walk at the deepest one there. A path that names a folder ("x/",
// "x/..") is EISDIR unless `wholePath`, which walks to that folder itself.
Result<ReportFolder> WalkToReportFolder(const std::string& path, Missing missing,
                                        bool wholePath = false);

// The walk WhereReportLies made, kept for the write of the same path: the
// report's folder is walked once a run.
void KeepReportFolder(const std::string& path, ReportFolder folder);
// The kept walk of `path`, or a new one.
Result<ReportFolder> TakeReportFolder(const std::string& path);

// The descriptor a report path names as one of the run's own streams:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N,
// however the path spells them ("//dev/stdout", "/dev/./stdout"). They are
// written as they were opened, whatever they lead to (a file opened for
// appending, a pipe, the journal's socket, a terminal).
std::optional<int> NamedStream(const std::string& path);
