#pragma once

#include <string>

// Whether the report path `path` names the store or something inside it,
// where writing the report would destroy what the store keeps. The report's
// folder is resolved as the report writer would reach it; its last element is
// taken as written, since a link there is replaced, not followed. One
// implementation file per platform.
bool ReportIsInStore(const std::string& path);
