#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "platform/PathWalkPosix.h"
#include "report/ReportPlace.h"

// The folder a report path names, walked to (by WalkPath's rules, so that
// no one but root and this run's user can steer where it leads), and the
// report's name in it: every step of the report's write works relative to
// it, and what is swapped into the path afterwards is never written.
struct ReportFolder {
  Walked folder;
  std::string name;
};

// The walk to the folder of `path` that WhereReportLies made, for its
// write: the report's folder is walked once a run. Else a new walk; a path
// that names a folder ("x/", "x/..") is EISDIR.
Result<ReportFolder> TakeReportFolder(const std::string& path);

// The descriptor a report path names as one of the run's own streams:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N,
// however the path spells them ("//dev/stdout", "/dev/./stdout"). They are
// written as they were opened, whatever they lead to (a file opened for
// appending, a pipe, the journal's socket, a terminal).
std::optional<int> NamedStream(const std::string& path);

// The one answer to "is this the store": InsideStore when one of `places`
// is one of the store's own as the store's walks found them (its root, its
// key folders, every link on their way) or, for a place written through as
// it is (`writtenThrough`: a descriptor, a file written in place), its value
// or its lock. A report reached by a path is only ever renamed into its
// folder, or written in place when that is its one name, so its folder and
// its entry tell. Unknown, with the system's reason in `why`, when the
// store could not be walked for a reason other than its not being there or
// a rule refusing the way.
ReportPlace StoreHolds(std::initializer_list<Identity> places, bool writtenThrough,
                       std::string& why);

// The report's entry in its folder, as PlaceOfReport found it: Ok when it
// is there (a link as itself, since a link is replaced, never followed).
struct ReportEntry {
  Status looked = Status::Of(Status::Kind::Absent);
  struct stat info {};
};

// StoreHolds for the report's folder as walked and its entry there, if any.
ReportPlace PlaceOfReport(const ReportFolder& folder, ReportEntry& entry, std::string& why);
