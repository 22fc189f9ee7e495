#pragma once

// serialno.txt in the current directory, in the platform's own spelling.
const char* DefaultReportPath();

// The platform's own way of asking for help besides --help and -h ("/?" on
// Windows), or nullptr.
const char* PlatformHelpSwitch();
