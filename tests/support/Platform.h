#pragma once

#include <string>

// Whether the suites test the Windows build.
extern const bool kIsWindows;

// What a report line ends with in text mode on this platform.
extern const char* const kLineEnd;

// A path whose writes fail as on a full disk.
extern const char* const kFullDiskPath;

// The program's default report path.
extern const char* const kDefaultReport;

// `text` as a text-mode stream writes it: each "\n" becomes kLineEnd.
std::string InTextMode(const std::string& text);

// Whether a reader can rely on a rename over a file being atomic here. Wine's
// rename over a file another process has open is not (a reader may find it
// empty or short), though Windows' own is: under Wine only the end state of
// a report is checked.
extern const bool kReadersSeeRenamesWhole;
