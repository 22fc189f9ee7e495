#include "app/ReportPlace.h"

// The store is the registry: no file path leads into it.
bool ReportIsInStore(const std::string&) { return false; }
