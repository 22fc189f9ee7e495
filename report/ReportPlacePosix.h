#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "report/ReportFolderPosix.h"
#include "report/ReportPlace.h"

// The one answer to "is this the store": InsideStore when one of `places`
// (files and folders as fstat found them) is the store's root or one of its
// key folders, or, for `writtenThrough` (a descriptor the report is written
// into as it is), its value or its lock; compared by device and inode, so
// that links, bind mounts and any spelling of a path come to the same. A
// report reached by a path is only ever renamed into its folder, or written
// in place when that is its one name, so its folder alone tells. Unknown,
// with the system's reason in `why`, when one of the store's own could not
// be looked at; one that is not there is nothing to protect.
ReportPlace StoreHolds(std::initializer_list<const struct stat*> places, std::string& why,
                       bool writtenThrough = false);

// The report's folder and its entry there, as PlaceOfReport found them.
struct ReportEntry {
  struct stat folder {};
  bool exists = false;
  int error = 0;  // errno of the look-up, when it failed
  struct stat info {};
};

// StoreHolds for the report's folder as opened and its entry there, if any
// (a link as itself, since a link is replaced, never followed).
ReportPlace PlaceOfReport(const ReportFolder& folder, ReportEntry& entry, std::string& why);
