#pragma once

#include <string>

// One boot report: serialno.exe, from the service's own folder, run once
// with the report in ProgramData\serialno, a folder only SYSTEM and
// Administrators may change.
struct BootReport {
  std::string reportPath;  // UTF-8
  bool ran = false;        // serialno.exe ran to its end
  int status = 0;          // its exit status when it ran; otherwise kNotRun
  std::string messages;    // what it wrote (standard error, then output), or why it did not run
};

// The status of a boot report that was not made at all, as for a command line
// serialno.exe refuses: nothing loaded, stored or written.
inline constexpr int kNotRun = 3;

// How long the run may take before it is ended: far above the store's lock
// wait, so only a hung run meets it.
inline constexpr unsigned long kRunTimeLimitMilliseconds = 120000;

BootReport MakeBootReport();
