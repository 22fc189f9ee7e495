#include "app/CommandLinePlatform.h"

const char* DefaultReportPath() { return ".\\serialno.txt"; }

std::span<const char* const> PlatformHelpSwitches() {
  static const char* const switches[] = {"/?", "-?"};
  return switches;
}

bool LooksLikePlatformSwitch(const char* arg) {
  if (arg[0] != '/' || arg[1] == '\0') return false;
  for (const char* c = arg + 1; *c != '\0'; ++c) {
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z'))) return false;
  }
  return true;
}
