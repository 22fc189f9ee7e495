#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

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

// While one lives, the looks at folders by absolute path (without following
// a link) are remembered and not made again: one run of the program checks
// where the report lies, then walks to the key's folder and to the lock,
// all through the same folders. Only looks no other user can make untrue
// are kept: at folders of root's, named in folders like them where no one
// else may rename root's entries; and every walk still opens its end and
// compares it with what was looked at. For a run, not a process that goes
// on to other trees or users.
class FolderLooksRemembered {
 public:
  FolderLooksRemembered();
  ~FolderLooksRemembered();
  FolderLooksRemembered(const FolderLooksRemembered&) = delete;
  FolderLooksRemembered& operator=(const FolderLooksRemembered&) = delete;
};

// stat(2) of `path` as the store reaches it, through its links; the same
// looks as the walks make, so that none is made twice while
// FolderLooksRemembered lives. Only for folders: a file may be replaced by
// the run. The links on the way, as themselves, go to `links` when it is
// given: replacing one of them cuts the store off as surely as replacing a
// folder. 0, or -1 with errno.
int LookAtStoreFolder(const std::string& path, struct stat& info,
                      std::vector<struct stat>* links = nullptr);

// What kind of entry `mode` is, for messages: "a FIFO", "a symbolic link", ...
const char* EntryKind(unsigned mode);
