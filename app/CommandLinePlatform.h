#pragma once

#include <span>

// serialno.txt in the current directory, in the platform's own spelling.
const char* DefaultReportPath();

// The platform's own ways of asking for help besides --help and -h ("/?" and
// "-?" on Windows); none elsewhere.
std::span<const char* const> PlatformHelpSwitches();
