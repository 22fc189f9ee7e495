#include "app/CommandLine.h"

#include <cstring>
#include <initializer_list>

#include "app/CommandLinePlatform.h"

namespace {

bool IsOneOf(const char* arg, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (name != nullptr && std::strcmp(arg, name) == 0) return true;
  }
  return false;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
  CommandLine line;
  const char* path = argc > 1 ? argv[1] : "";
  if (IsOneOf(path, {"--help", "-h", PlatformHelpSwitch()})) {
    line.action = CommandLine::Action::ShowHelp;
  } else if (IsOneOf(path, {"--version", "-V"})) {
    line.action = CommandLine::Action::ShowVersion;
  } else if (std::strcmp(path, "-") == 0) {
    line.toStandardOutput = true;
    line.reportPath = path;  // named so in messages
  } else {
    if (std::strcmp(path, "--") == 0) path = argc > 2 ? argv[2] : "";
    line.reportPath = *path != '\0' ? path : DefaultReportPath();
  }
  return line;
}

std::string UsageText() {
  const char* platformHelp = PlatformHelpSwitch();
  return std::string("Usage: serialno [REPORT]\n"
                     "Gives this computer one persistent serial number and writes it to REPORT\n"
                     "(default: ") +
         DefaultReportPath() +
         ") as one line, \"SerialNo = ...\".\n"
         "\n"
         "  REPORT          the report file; replaced whole by each run\n"
         "  -               write the report line to standard output instead\n"
         "  --              take the next argument as REPORT, even if it starts with -\n"
         "  -h, --help" +
         (platformHelp != nullptr ? std::string(", ") + platformHelp : std::string("    ")) +
         "  show this help and exit\n"
         "  -V, --version   show the version and exit\n"
         "\n"
         "Exit status: 0 the report holds the machine's serial number; 1 a new serial\n"
         "number was made but not kept; 2 the report holds no serial number; 3 both.\n";
}

std::string VersionText() { return std::string("serialno ") + SERIALNO_VERSION + "\n"; }
