#pragma once

#include <windows.h>

#include <string>

// The temporary files a report is written in before it is renamed over the
// old one, under the names platform/TempFileName.h gives them.

enum class Made { File, FolderRefuses, Failed };

// Makes a new file in `folder` under a temporary name no one else holds,
// open for writing and deleting: a name that is taken, by a file or a
// folder, only leads to another. FolderRefuses when the folder takes no new
// file at all (no right, no space, a read-only medium); the last error
// tells why.
Made MakeTempFile(const std::wstring& folder, HANDLE& file);

// Removes from `folder` temporary files that killed runs of this user left
// there: a bounded number, whatever the folder holds.
void RemoveStaleTempFiles(const std::wstring& folder);
