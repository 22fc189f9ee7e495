/*
 * Here "/x" is an ordinary path, so no argument counts as a platform switch.
 */
#include "app/CommandLinePlatform.h"

const char* DefaultReportPath() { return "./serialno.txt"; }

std::span<const char* const> PlatformHelpSwitches() { return {}; }

bool LooksLikePlatformSwitch(const char*) { return false; }
