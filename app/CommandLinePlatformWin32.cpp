#include "app/CommandLinePlatform.h"

const char* DefaultReportPath() { return ".\\serialno.txt"; }

std::span<const char* const> PlatformHelpSwitches() {
  static const char* const switches[] = {"/?", "-?"};
  return switches;
}
