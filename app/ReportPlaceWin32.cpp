#include "app/ReportPlace.h"

// The store is the registry: no file path leads into it.
ReportPlace WhereReportLies(const std::string&, std::string&) { return ReportPlace::Outside; }
