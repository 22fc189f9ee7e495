#include "app/CommandLine.h"
#include "app/Program.h"
#include "platform/WideTextWin32.h"

// The narrow argv holds the command line in the ANSI code page, where
// characters outside it have already become best-fit look-alikes or '?';
// the UTF-16 one holds what was typed.
int wmain(int argc, wchar_t* argv[]) {
  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  std::vector<int> unconverted;
  for (int i = 0; i < argc; ++i) {
    // Left empty: an argument the run ignores may hold anything.
    if (!WideToUtf8(argv[i], arguments[static_cast<std::size_t>(i)])) unconverted.push_back(i);
  }
  std::vector<const char*> narrow;
  for (const std::string& argument : arguments) narrow.push_back(argument.c_str());
  for (int position : unconverted) {
    if (ReadsArgument(argc, narrow.data(), position)) {
      return RefuseArgument(static_cast<std::size_t>(position));
    }
  }
  return RunProgram(arguments);
}
