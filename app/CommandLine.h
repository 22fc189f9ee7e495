#pragma once

#include <string>

// What the command line asks for. Only the first argument can be an option;
// further arguments are ignored.
struct CommandLine {
  enum class Action { Run, ShowHelp, ShowVersion, UsageError };
  Action action = Action::Run;
  std::string reportPath;         // the report file, when not to standard output
  bool toStandardOutput = false;  // "-": the report line goes to standard output
  std::string unknownOption;      // for a usage error: the argument as given
};

// --help, -h (and the platform's own help switches) and --version, -V ask for
// nothing but their text; "-" is standard output; "--" takes the next
// argument as the report path whatever it looks like. Any other first
// argument that starts with "-", or has the form of the platform's own
// switches ("/x" on Windows), is a usage error, since a mistyped option must
// not make and store a number; every other one is the report path, and an
// absent or empty one is the default.
CommandLine ParseCommandLine(int argc, const char* const argv[]);

// Whether ParseCommandLine reads the argument at `position` of `argv` (the
// first, and the next after "--"); any other is ignored whatever it holds.
bool ReadsArgument(int argc, const char* const argv[], int position);

// The usage text, ending in a line end.
std::string UsageText();

// What standard error gets for a usage error: the argument, how to name a
// report that starts as it does, and the short usage.
std::string UsageErrorText(const std::string& unknownOption);

// The version line, then the copyright and licence lines.
std::string VersionText();
