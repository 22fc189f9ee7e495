#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "app/ReportPlace.h"
#include "store/RegistryPosix.h"

namespace {

// The absolute form of `path` with every link in the part of it that exists
// resolved; the rest, which a later run may make, is taken as written.
std::string Resolved(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    char here[PATH_MAX];
    absolute = std::string(getcwd(here, sizeof here) != nullptr ? here : "") + "/" + absolute;
  }
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= absolute.size();) {
    std::size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    const std::string part = absolute.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  for (std::size_t existing = parts.size();; --existing) {
    std::string prefix;
    for (std::size_t i = 0; i < existing; ++i) prefix += "/" + parts[i];
    char* real = realpath(prefix.empty() ? "/" : prefix.c_str(), nullptr);
    if (real == nullptr && existing > 0) continue;
    std::string resolved = real != nullptr ? real : "/";
    std::free(real);
    for (std::size_t i = existing; i < parts.size(); ++i) {
      if (parts[i] == "..") {
        resolved.erase(std::max<std::size_t>(resolved.rfind('/'), 1));
      } else {
        resolved += (resolved == "/" ? "" : "/") + parts[i];
      }
    }
    return resolved;
  }
}

}  // namespace

bool ReportIsInStore(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string report;
  if (name.empty() || name == "." || name == "..") {
    report = Resolved(path);
  } else {
    const std::string folder = Resolved(slash == std::string::npos ? "." : path.substr(0, slash + 1));
    report = folder + (folder == "/" ? "" : "/") + name;
  }
  const std::string root = Resolved(PosixRegistryRoot());
  const std::string inside = root == "/" ? root : root + "/";
  return report == root || report.compare(0, inside.size(), inside) == 0;
}
