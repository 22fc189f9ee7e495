/*
 * Supplies the backslash spelling of the default report path as a static string.
 */
#include "app/DefaultReportPath.h"

const char* DefaultReportPath() { return ".\\serialno.txt"; }
