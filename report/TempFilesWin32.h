#pragma once

#include <windows.h>

#include <string>

#include "platform/Status.h"

// The temporary files a report is written in before it is renamed over the
// old one, under the names platform/TempFileName.h gives them.

// Makes a new file in `folder` under a temporary name no one else holds,
// open for writing and deleting: a name that is taken, by a file or a
// folder, only leads to another.
Result<HANDLE> MakeTempFile(const std::wstring& folder);

// Whether MakeTempFile's `failure` says the folder takes no new file at all
// (no right, no space, a read-only medium), rather than that no free name
// was found or the call failed otherwise.
bool TakesNoNewFile(const Status& failure);

// Removes from `folder` temporary files that killed runs of this user left
// there: a bounded number, whatever the folder holds.
void RemoveStaleTempFiles(const std::wstring& folder);
