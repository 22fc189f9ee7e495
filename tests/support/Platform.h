#pragma once

// What a report line ends with in text mode on this platform.
extern const char* const kLineEnd;

// A path whose writes fail as on a full disk, or nullptr where there is none.
extern const char* const kFullDiskPath;

// The program's default report path.
extern const char* const kDefaultReport;

#include <string>

// `text` as a text-mode stream writes it: each "\n" becomes kLineEnd.
std::string InTextMode(const std::string& text);
