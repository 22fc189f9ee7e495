#pragma once

// What a report line ends with in text mode on this platform.
extern const char* const kLineEnd;

// A path whose writes fail as on a full disk, or nullptr where there is none.
extern const char* const kFullDiskPath;

// The program's default report path.
extern const char* const kDefaultReport;
