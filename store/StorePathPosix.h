#pragma once

#include <string>

#include "platform/Status.h"

// The store's folders are reached one entry at a time, never by handing a
// path to the kernel whole: a run as root must not be steered by a link or
// a folder that an ordinary user made. Every folder and link on the way must
// belong to root or to this run's user; a link that does is followed.

// How a walk treats a folder that is not there.
enum class MissingFolder {
  Absent,  // the walk stops: Absent
  Make,    // made (0755, flushed into its parent) and entered
};

// Opens the folder `path` names (absolute, or relative to the working
// folder) as `fd` (O_PATH). The reason of a refusal names the entry and
// whose it is.
Status OpenTrustedFolder(const std::string& path, MissingFolder missing, int& fd);

// Whether the open folder `fd` is still in the tree (not removed since).
bool StillLinked(int fd);

// The same below the open folder `start` (already trusted, and shown in
// messages as `shownStart`), `path` in '/' separated elements.
Status OpenTrustedFolderAt(int start, const std::string& shownStart, const std::string& path,
                           MissingFolder missing, int& fd);

// What kind of entry `mode` is, for messages: "a FIFO", "a symbolic link", ...
const char* EntryKind(unsigned mode);
