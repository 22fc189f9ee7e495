#include "app/CommandLinePlatform.h"

const char* DefaultReportPath() { return ".\\serialno.txt"; }

const char* PlatformHelpSwitch() { return "/?"; }
