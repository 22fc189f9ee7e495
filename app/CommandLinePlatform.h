#pragma once

#include <span>

// serialno.txt in the current directory, in the platform's own spelling.
const char* DefaultReportPath();

// The platform's own ways of asking for help besides --help and -h ("/?" and
// "-?" on Windows); none elsewhere.
std::span<const char* const> PlatformHelpSwitches();

// Whether `arg` has the form of the platform's own switches, which the
// program has none of besides help: on Windows "/" and letters only ("/x",
// "/quiet"), which a user means as a switch and Windows would take as a
// file at the drive's root. Never elsewhere, where "/x" is a path.
bool LooksLikePlatformSwitch(const char* arg);
