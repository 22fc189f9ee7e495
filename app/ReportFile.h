#pragma once

#include <cstdio>
#include <string>

#include "serial/CSerialNo.h"

// Replaces the report with one line: "SerialNo = " and the unbraced serial
// number, or the recorded error. True only when the serial-number line was
// written in full.
bool WriteOutputFile(CSerialNo& record, GuidServices& services = SystemGuidServices());

// The same line, written to `stream` (standard output, for a report of "-").
bool WriteOutputStream(CSerialNo& record, GuidServices& services, std::FILE* stream);

// Puts `text` (lines ending in "\n", written in the platform's text mode) at
// `path`, so that a reader at any moment finds the old report or the new one,
// never an empty or torn one: a regular file, a symbolic link to one or a
// missing file is replaced by a complete new file (keeping the old one's
// permissions); a device or pipe is written in place. Where no file can be
// made beside the report, or the old one cannot be replaced, the old file is
// overwritten and then cut to length. No temporary file is left behind.
// True when all of `text` was written. One implementation file per platform.
bool ReplaceReport(const std::string& path, const std::string& text);
