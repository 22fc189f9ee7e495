#pragma once

#include <cstdio>
#include <string>

// Where a report path leads, as far as the store is concerned.
enum class ReportPlace {
  Outside,      // writing the report there cannot touch what the store keeps
  InsideStore,  // the report would be, or be made inside, one of the store's own
  Unknown,      // it could not be told; `why` gets the system's reason
};

// Whether writing the report at `path` would destroy what the store keeps:
// the place is found as the report writer would reach it, and compared with
// the store's own by identity, whatever the spelling. A path the writer
// could not reach at all (a missing folder, no right) is Outside, since no
// report is written there. One implementation file per platform.
ReportPlace WhereReportLies(const std::string& path, std::string& why);

// The same for a report written to `stream` (standard output, for "-"): the
// file it is open on, as the program found it, against the store's value
// and lock as well. A stream that is not open on a file is Outside.
ReportPlace WhereStreamLies(std::FILE* stream, std::string& why);
