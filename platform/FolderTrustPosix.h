#pragma once

#include <sys/stat.h>
#include <unistd.h>

// Who may lead a path on: the report's folder and the store are reached only
// through what these allow.

// Only root and this run's user are trusted with what leads a path on.
inline bool Trusted(uid_t owner) { return owner == 0 || owner == geteuid(); }

// Whether no one but root and this run's user can move `child` out of
// `parent`, or into it: only then does the name `child` has in `parent` still
// lead to it, and its ".." back to `parent`. A folder's entries are renamed by
// whoever may write it; in a sticky folder, only by the entry's owner and the
// folder's.
inline bool KeepsInPlace(const struct stat& parent, const struct stat& child) {
  if (!Trusted(parent.st_uid)) return false;
  if ((parent.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (parent.st_mode & S_ISVTX) != 0 && Trusted(child.st_uid);
}
