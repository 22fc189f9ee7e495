#pragma once

#include <string>

#include "platform/Status.h"

// Where a Windows report path leads: a file in a file system, in the form
// \\?\PATH that takes paths of any length and is never reinterpreted, or a real
// device (\\.\pipe\NAME, CON, NUL, a volume), which can only be written in
// place.
struct ReportTarget {
  std::wstring path;
  bool device = false;
};

// The target of the report path `path` (UTF-8). Paths in the form \\?\PATH
// are kept as they are; \\.\X:\PATH and \\.\UNC\PATH name files and take
// that form; other \\.\ paths and the reserved names (CON, NUL, ...) are
// devices. A failure when the path names nothing.
Result<ReportTarget> ReportTargetOf(const std::string& path);

// Whether the open `file` is the entry `name` of the folder `folder` itself,
// by the system's own resolved names of both: false for a file reached
// through a link, a junction or a host's symbolic link at that name (which
// Wine shows as the file it leads to), or when either name cannot be had.
bool IsEntryOfFolder(void* file, const std::wstring& folder, const std::wstring& name);

// Ok when the folder `folder` (a \\?\ path) is what its own name says, as
// the system resolves it: a link, a junction or a host's symbolic link on
// the way (which Wine shows as the folder it leads to) would lead the report
// into a folder elsewhere that whoever made the link chose. Not Ok, saying
// where it leads, otherwise.
Status FolderIsItself(const std::wstring& folder);
