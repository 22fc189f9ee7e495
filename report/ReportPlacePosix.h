#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "platform/PathWalkPosix.h"
#include "report/ReportFolderPosix.h"
#include "report/ReportPlace.h"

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
