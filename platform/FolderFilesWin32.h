#pragma once

#include <windows.h>
// After windows.h: the dispositions and options of OpenInFolder.
#include <winternl.h>

#include <functional>
#include <string>

#include "platform/Status.h"

// Files named by an open folder handle and a name in it, never by a path:
// whatever has become of the folder's path since it was opened and judged
// (renamed, swapped for a link or a junction), these reach that very
// folder. Through ntdll, which every process has, asked for by name so that
// the program imports nothing more.

// Opens the entry `name` (one name, no separator) of the open folder
// `folder`, as NtCreateFile does with `access`, `share`, `disposition`
// (FILE_OPEN, FILE_CREATE) and `options` (FILE_NON_DIRECTORY_FILE,
// FILE_OPEN_REPARSE_POINT, ...), for synchronous use.
Result<HANDLE> OpenInFolder(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                            ULONG share, ULONG disposition, ULONG options);

// Renames the open file `file` to the entry `name` of the open folder
// `folder`, replacing a file there.
Status RenameInFolder(HANDLE file, HANDLE folder, const std::wstring& name);

// Marks the open file `file` for deletion when its last handle closes:
// the file this handle is open on, whatever its name now leads to.
Status DeleteWhenClosed(HANDLE file);

// Calls `visit` with each entry of the open folder `folder` (opened with
// FILE_LIST_DIRECTORY) whose name begins with `prefix`, and its attributes,
// until `visit` answers false or none is left.
Status ForEachEntry(HANDLE folder, const std::wstring& prefix,
                    const std::function<bool(const std::wstring&, DWORD)>& visit);

// What the open folder `folder` lists as its entry `name` (exactly that
// name, no pattern): the file id and attributes its own listing gives,
// which tell a link or junction there (FILE_ATTRIBUTE_REPARSE_POINT) from
// the folder it leads to, also where opening the name would follow it.
struct ListedEntry {
  ULONGLONG fileId = 0;
  DWORD attributes = 0;
};
Result<ListedEntry> LookUpEntry(HANDLE folder, const std::wstring& name);
