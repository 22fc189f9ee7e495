#include <windows.h>

#include <string>
#include <vector>

#include "app/CommandLinePlatform.h"
#include "platform/WideTextWin32.h"

const char* DefaultReportPath() { return ".\\serialno.txt"; }

std::span<const char* const> PlatformHelpSwitches() {
  static const char* const switches[] = {"/?", "-?"};
  return switches;
}

// Letters of any script: "/é" or "/ü" is a switch to its user as "/x" is,
// and would as well make a file at the drive's root.
bool LooksLikePlatformSwitch(const char* arg) {
  if (arg[0] != '/' || arg[1] == '\0') return false;
  std::wstring wide;
  if (!Utf8ToWide(arg + 1, wide)) return false;
  std::vector<WORD> types(wide.size());
  if (!GetStringTypeW(CT_CTYPE1, wide.c_str(), static_cast<int>(wide.size()), types.data())) {
    return false;
  }
  for (WORD type : types) {
    if ((type & C1_ALPHA) == 0) return false;
  }
  return true;
}
