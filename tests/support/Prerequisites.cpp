#include "tests/support/Prerequisites.h"

#include <cstddef>
#include <iterator>

namespace {

struct Named {
  const char* name;
  const char* description;
};

// In the order of the enumeration.
constexpr Named kNamed[] = {
    {"ROOT", "the test runs as root"},
    {"STRACE", "strace is installed"},
    {"SECOND_USER", "the test can act as the user nobody"},
    {"MOUNT_NAMESPACE", "root can mount in a namespace of its own"},
    {"MOUNT", "a file system can be mounted here"},
    {"SYMLINKS", "a symbolic link can be made here"},
    {"READER_BLOCKS_REPLACE", "a file a reader holds open cannot be replaced"},
    {"LEASE", "a write lease can be taken on a file here"},
    {"FEW_DESCRIPTORS", "the program starts with only 3 descriptors allowed"},
    {"OPEN_FOLDER_STAYS", "a folder held open without delete sharing cannot be renamed"},
    {"LINKS_SHOWN_AS_LINKS", "a directory link shows as a reparse point"},
    {"PID_NAMESPACE", "root can start a program in a PID namespace of its own"},
    {"FOLDER_FLAGS", "a folder here can be made append-only or immutable"},
    {"RUNS_WITHOUT_PROC", "the program runs where /proc is not mounted"},
};
static_assert(std::size(kNamed) == static_cast<std::size_t>(Prerequisite::RunsWithoutProc) + 1);

}  // namespace

// A non-empty detail replaces only the part in parentheses; the name stays, as in "missing
// prerequisite MOUNT (" followed by the detail and ")".
std::string Missing(Prerequisite prerequisite, const std::string& detail) {
  const Named& named = kNamed[static_cast<std::size_t>(prerequisite)];
  return std::string("missing prerequisite ") + named.name + " (" +
         (detail.empty() ? named.description : detail) + ")";
}

bool Have(Prerequisite prerequisite) { return Lacking(prerequisite).empty(); }
