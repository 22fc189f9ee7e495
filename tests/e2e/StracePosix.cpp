#include "tests/e2e/StracePosix.h"

#include <cstdlib>
#include <filesystem>

#include "tests/support/Prerequisites.h"

namespace {

// LeakSanitizer stops a traced program with an error of its own at exit, so a
// sanitized build is traced with leak checks off (the untraced runs keep them).
std::string WithoutLeakChecks() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0";
}

std::vector<std::string> Strace(const std::string& log, std::vector<std::string> options) {
  std::vector<std::string> prefix = {kStraceProgram, "-f", "-qq", "-o", log, "-E", WithoutLeakChecks()};
  prefix.insert(prefix.end(), options.begin(), options.end());
  return prefix;
}

}  // namespace

std::vector<std::string> FaultAt(const std::vector<std::string>& paths, const std::string& fault) {
  const std::string call = fault.substr(0, fault.find(':'));
  std::vector<std::string> options;
  for (const std::string& path : paths) {
    // strace matches a full path as the kernel resolves it; given another
    // spelling, it would say so on standard error, which the tests compare.
    // A bare name matches as the program writes it, relative to a folder.
    options.insert(options.end(),
                   {"-P", path.front() == '/' ? std::filesystem::weakly_canonical(path).string()
                                              : path});
  }
  options.insert(options.end(), {"-e", "trace=" + call, "-e", "inject=" + fault});
  return Strace("/dev/null", std::move(options));
}

std::vector<std::string> TraceInto(const std::string& log, const std::string& calls) {
  return Strace(log, {"-y", "-e", "trace=" + calls});
}

std::vector<std::string> Traced(std::vector<std::string> options, const std::string& log) {
  return Strace(log, std::move(options));
}
