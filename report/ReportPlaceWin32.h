#pragma once

#include <windows.h>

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
// that form; other \\.\ paths and the reserved names (CON, NUL, ...) named as
// themselves are devices. A failure when the path names nothing, or a
// device where a file was named (C:\p\COM1.txt, which Windows takes for
// COM1), or the console's input.
Result<ReportTarget> ReportTargetOf(const std::string& path);

// Ok when the open `file` is the entry `name` of the open folder `folder`
// itself: by the system's own resolved names of both, and by the file id the
// folder's own listing gives for `name` (Wine keeps a file's name as the
// text of the folder's path when it was opened, which a swap of a folder on
// that path changes the meaning of). Not Ok for a file reached through a
// link, a junction or a host's symbolic link at that name (which Wine shows
// as the file it leads to), for one made or renamed where the folder's path
// led elsewhere, or when either name cannot be had.
Status IsEntryOfFolder(HANDLE file, HANDLE folder, const std::wstring& name);

// Ok when the open `opened` is a folder and what its name `folder` (in the
// form \\?\PATH) says, as the system resolves what was opened: a link, a junction or
// a host's symbolic link on the way (which Wine shows as the folder it leads
// to) would lead the report into a folder elsewhere that whoever made the
// link chose. Not Ok, saying where it leads, otherwise.
Status FolderIsItself(HANDLE opened, const std::wstring& folder);

// The folder `folder` (a \\?\ path), open for making, listing and renaming
// files in it by handle once FolderIsItself has judged it, so that nothing
// done to its path afterwards steers what is written.
Result<HANDLE> OpenFolderItself(const std::wstring& folder);
