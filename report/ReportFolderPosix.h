#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/Status.h"

// The folder a report path names, open, and the report's name in it.
struct ReportFolder {
  ReportFolder() = default;
  ~ReportFolder() {
    if (fd >= 0) close(fd);
  }
  ReportFolder(const ReportFolder&) = delete;
  ReportFolder& operator=(const ReportFolder&) = delete;

  int fd = AT_FDCWD;  // an O_PATH descriptor, or AT_FDCWD for the working folder
  std::string name;
  int error = 0;  // when it could not be opened: errno, or 0 when a rule below refused it
};

// Opens the folder of `path` once, for every step of the report's write to
// work relative to it: what is swapped into the path afterwards is never
// written. A symbolic link on the way is followed only when root or this
// run's own user made it, and a ".." leads only out of a folder no other
// user can move: a link another user planted, or a folder of theirs swapped
// away mid-walk, could lead a root run anywhere. Failed, with the reason,
// otherwise.
Status OpenReportFolder(const std::string& path, ReportFolder& folder);

// The same for the folder `folderPath` itself ("" is the working folder);
// `folder.name` stays empty.
Status OpenFolder(const std::string& folderPath, ReportFolder& folder);

// The descriptor a report path names as one of the run's own streams, or
// -1: /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N,
// however the path spells them ("//dev/stdout", "/dev/./stdout"). They are
// written as they were opened, whatever they lead to (a file opened for
// appending, a pipe, the journal's socket, a terminal).
int NamedStream(const std::string& path);
