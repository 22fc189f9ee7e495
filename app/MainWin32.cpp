#include "app/Program.h"
#include "serial/WideTextWin32.h"

// The narrow argv holds the command line in the ANSI code page, where
// characters outside it have already become best-fit look-alikes or '?';
// the UTF-16 one holds what was typed.
int wmain(int argc, wchar_t* argv[]) {
  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!WideToUtf8(argv[i], arguments[i])) return RefuseArgument(i);
  }
  return RunProgram(arguments);
}
