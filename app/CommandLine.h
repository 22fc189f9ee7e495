#pragma once

#include <string>

// What the command line asks for. Only the first argument can be an option;
// further arguments are ignored.
struct CommandLine {
  enum class Action { Run, ShowHelp, ShowVersion };
  Action action = Action::Run;
  std::string reportPath;         // the report file, when not to standard output
  bool toStandardOutput = false;  // "-": the report line goes to standard output
};

// --help, -h (and the platform's own help switch) and --version, -V ask for
// nothing but their text; "-" is standard output; "--" takes the next
// argument as the report path whatever it looks like. Every other first
// argument is the report path; an absent or empty one is the default.
CommandLine ParseCommandLine(int argc, const char* const argv[]);

// The usage text, ending in a line end.
std::string UsageText();

// "serialno VERSION", ending in a line end.
std::string VersionText();
