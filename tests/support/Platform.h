#pragma once

#include <string>

// What a report line ends with in text mode on this platform.
extern const char* const kLineEnd;

// A path whose writes fail as on a full disk.
extern const char* const kFullDiskPath;

// The program's default report path.
extern const char* const kDefaultReport;

// `text` as a text-mode stream writes it: each "\n" becomes kLineEnd.
std::string InTextMode(const std::string& text);
