#pragma once

#include <cstdio>
#include <string>

#include "platform/Status.h"
#include "serial/CSerialNo.h"

// Replaces the report with one line: "SerialNo = " and the unbraced serial
// number, or the recorded error. Ok when the line was written in full,
// holding whether it is the serial number's; else the Status that says why
// the report could not be written.
Result<bool> WriteOutputFile(CSerialNo& record, GuidServices& services = SystemGuidServices());

// The same line, written to `stream` (standard output, for a report of "-").
Result<bool> WriteOutputStream(CSerialNo& record, GuidServices& services, std::FILE* stream);

// Whether what a write came to is the serial number's line, written in full.
inline bool HoldsSerialLine(const Result<bool>& written) { return written.ok() && written.value(); }

// Puts `text` (lines ending in "\n", written in the platform's text mode) at
// `path`, so that a reader at any moment finds the old report or the new one,
// never an empty or torn one. A new or changed report is a complete new file
// renamed into place (keeping a replaced file's permissions); a link or
// reparse point at `path` is replaced, never written through; a report that
// already holds `text` is kept as it is. The run's standard streams named by
// their text (in any spelling of it), a pipe and a device are written as
// they are. Only where the folder takes no new file at all is an existing
// report overwritten and cut to length, and never through a file with
// another name. What lies inside the store is never written, however the
// path reaches it. No temporary file is left behind, and those killed runs
// of this run's user left are removed, a few each run.
// Ok when all of `text` was written, else Failed with the system's reason.
// One implementation file per platform.
Status ReplaceReport(const std::string& path, const std::string& text);
