#pragma once

#include "service/BootReportWin32.h"

// Writes a boot report that failed (a status other than 0, or no run) to
// the Application event log, source "serialno", with what serialno.exe said
// or why it did not run. A report made with status 0 writes nothing.
void LogBootReport(const BootReport& boot);
