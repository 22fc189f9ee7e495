#pragma once

#include <string>

#include "platform/Status.h"

// The system's own words for a Win32 error code, in UTF-8 and without the
// line end Windows puts after them ("Access is denied."); "error N" where the
// system has none.
std::string SystemErrorText(unsigned long code);

// What a call that answered a Win32 error code was doing: looking a key or a
// value up by name, where "not found" says it is not there (for a key, a
// missing level on its path too), or anything else, where nothing it answers
// can mean that.
enum class Win32Call { KeyLookUp, ValueLookUp, Other };

// The one place where a Win32 error code becomes a Status: ERROR_SUCCESS is
// Ok, any other code a failure with the system's reason and the code itself.
Status FromWin32Error(unsigned long code, Win32Call call = Win32Call::Other);

// The failure the calling thread's last failed Win32 call set, as
// FromWin32Error tells it; never Ok: where no call set one (a write that
// took fewer bytes than it was given), `unexplained` is the reason.
Status LastWin32Failure(const std::string& unexplained);
