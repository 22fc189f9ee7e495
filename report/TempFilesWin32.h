#pragma once

#include <windows.h>

#include <string>

#include "platform/Status.h"

// The temporary files a report is written in before it is renamed over the
// old one, under the names platform/TempFileName.h gives them.

// Makes a new file in the open folder `folder` under a temporary name no
// one else holds, open for writing and deleting and shared with no one: a
// name that is taken, by a file or a folder, only leads to another.
Result<HANDLE> MakeTempFile(HANDLE folder);

// Whether MakeTempFile's `failure` says the folder takes no new file at all
// (no right, no space, a read-only medium), rather than that no free name
// was found or the call failed otherwise.
bool TakesNoNewFile(const Status& failure);

// Removes from the open folder `folder` temporary files that killed runs of
// this user left there, told from live runs' by whether anyone holds them
// open: a bounded number (platform/TempFileName.h), whatever the folder
// holds.
void RemoveStaleTempFiles(HANDLE folder);
