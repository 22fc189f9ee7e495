#pragma once

#include <string>

// Where a Windows report path leads: a file in a file system, in the form
// \\?\PATH that takes paths of any length and is never reinterpreted, or a real
// device (\\.\pipe\NAME, CON, NUL, a volume), which can only be written in
// place.
struct ReportTarget {
  std::wstring path;
  bool device = false;
};

// The target of the report path `path` (UTF-8). Paths in the form \\?\PATH
// are kept as they are; \\.\X:\PATH and \\.\UNC\PATH name files and take
// that form; other \\.\ paths and the reserved names (CON, NUL, ...) are
// devices. False, with the last error set, when the path names nothing.
bool ReportTargetOf(const std::string& path, ReportTarget& target);
