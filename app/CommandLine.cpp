/*
 * Turns the first argument into an action or a report path by testing exact spellings first and
 * general forms after them, and builds the help, version and refusal texts. ParseCommandLine and
 * ReadsArgument must agree on which positions count, so a change to one needs the same change in
 * the other. Nothing here prints or exits; callers get values and strings.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "app/CommandLinePlatform.h"
#include "platform/QuotedText.h"

namespace {

bool IsOneOf(const char* arg, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::strcmp(arg, name) == 0) return true;
  }
  return false;
}

bool IsPlatformHelp(const char* arg) {
  for (const char* name : PlatformHelpSwitches()) {
    if (std::strcmp(arg, name) == 0) return true;
  }
  return false;
}

// As the manual page's synopsis has it.
constexpr char kSynopsis[] =
    "Usage: serialno [--] [REPORT]\n"
    "       serialno -\n"
    "       serialno --help|--version\n";

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
  CommandLine line;
  // With no argument the empty string stands in: it equals no option and has no leading '-', so it
  // ends in the last branch as the default path.
  const char* path = argc > 1 ? argv[1] : "";
  // Help is tested before the general '-' test below, or a platform help switch such as "-?" would
  // be refused as an unknown option.
  if (IsOneOf(path, {"--help", "-h"}) || IsPlatformHelp(path)) {
    line.action = CommandLine::Action::ShowHelp;
  } else if (IsOneOf(path, {"--version", "-V"})) {
    line.action = CommandLine::Action::ShowVersion;
  } else if (std::strcmp(path, "-") == 0) {
    line.toStandardOutput = true;
    line.reportPath = path;  // named so in messages
  } else if (std::strcmp(path, "--") == 0) {
    // "-- -x" gives the report path "-x", and a lone "--" gives the default path.
    path = argc > 2 ? argv[2] : "";
    line.reportPath = *path != '\0' ? path : DefaultReportPath();
  } else if (path[0] == '-' || LooksLikePlatformSwitch(path)) {
    line.action = CommandLine::Action::UsageError;
    line.unknownOption = path;
  } else {
    line.reportPath = *path != '\0' ? path : DefaultReportPath();
  }
  return line;
}

bool ReadsArgument(int argc, const char* const argv[], int position) {
  // Position 0, the program's name, fails both tests and so counts as not read.
  if (position == 1) return argc > 1;
  return position == 2 && argc > 2 && std::strcmp(argv[1], "--") == 0;
}

std::string UsageText() {
  std::string helpSwitches = "-h, --help";
  for (const char* name : PlatformHelpSwitches()) helpSwitches += std::string(", ") + name;
  // Pads to the column where the descriptions start: "-h, --help" has 10 characters and grows to
  // 16. With "/?" and "-?" added it has 18, so it becomes 20, keeping two spaces before the
  // description.
  helpSwitches.resize(std::max<std::size_t>(helpSwitches.size() + 2, 16), ' ');
  return std::string(kSynopsis) +
         "Gives this computer one persistent serial number and writes it to REPORT\n"
         "(default: " +
         DefaultReportPath() +
         ") as one line, \"SerialNo = ...\".\n"
         "\n"
         "  REPORT          the report file; replaced whole by each run\n"
         "  -               write the report line to standard output instead\n"
         "  --              take the next argument as REPORT, even if it starts with -\n"
         "  " +
         helpSwitches +
         "show this help and exit\n"
         "  -V, --version   show the version and exit\n"
         "\n"
         "Exit status: 0 the report holds the machine's serial number; 1 a new serial\n"
         "number was made but not kept; 2 the report holds no serial number; 3 both,\n"
         "or nothing was done (a usage error).\n"
         "\n"
         "Full documentation: 'man serialno' on Linux; the README beside serialno.exe\n"
         "on Windows.\n";
}

std::string UsageErrorText(const std::string& unknownOption) {
  const std::string shown = ShownText(unknownOption);
  return "serialno: unknown option '" + shown +
         "'; nothing was done.\n"
         "To name a report that starts with '" +
         shown.substr(0, 1) + "', put '--' before it: serialno -- " + shown + "\n" + kSynopsis +
         "Try 'serialno --help' for more information.\n";
}

std::string VersionText() {
  return std::string("serialno ") + SERIALNO_VERSION +
         "\n"
         "Copyright (C) 2026 The serialno developers\n"
         "License MIT (Expat): <https://opensource.org/license/mit>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}
