#pragma once

#include <string>

// The system's own words for a Win32 error code, in UTF-8 and without the
// line end Windows puts after them ("Access is denied."); "error N" where the
// system has none.
std::string SystemErrorText(unsigned long code);
