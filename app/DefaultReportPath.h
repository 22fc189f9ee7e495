#pragma once

// serialno.txt in the current directory, in the platform's own spelling.
const char* DefaultReportPath();
