#pragma once

#include <string>

#include "platform/Status.h"

// The folder a report path names and the report's name in it.
struct ReportFolder {
  int fd = -1;  // O_PATH descriptor of the folder, or -1
  std::string name;
};

// Opens the folder of `path` once, for every step of the report's write to
// work relative to it: what is swapped into the path afterwards is never
// written. A symbolic link on the way is followed only when root or this
// run's own user made it: one another user planted in a folder of theirs
// could lead a root run anywhere. Failed, with the reason, otherwise; a
// folder inside the store is refused too.
Status OpenReportFolder(const std::string& path, ReportFolder& folder);
