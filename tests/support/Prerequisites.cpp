#include "tests/support/Prerequisites.h"

namespace {

struct Named {
  const char* name;
  const char* description;
};

Named NameOf(Prerequisite prerequisite) {
  switch (prerequisite) {
    case Prerequisite::Root:
      return {"ROOT", "the test runs as root"};
    case Prerequisite::Strace:
      return {"STRACE", "strace is installed"};
    case Prerequisite::SecondUser:
      return {"SECOND_USER", "the test can act as the user nobody"};
    case Prerequisite::MountNamespace:
      return {"MOUNT_NAMESPACE", "root can mount in a namespace of its own"};
    case Prerequisite::Mount:
      return {"MOUNT", "a file system can be mounted here"};
    case Prerequisite::Symlinks:
      return {"SYMLINKS", "a symbolic link can be made here"};
    case Prerequisite::ReaderBlocksReplace:
      return {"READER_BLOCKS_REPLACE", "a file a reader holds open cannot be replaced"};
  }
  return {"UNKNOWN", ""};
}

}  // namespace

std::string Missing(Prerequisite prerequisite, const std::string& detail) {
  const Named named = NameOf(prerequisite);
  return std::string("missing prerequisite ") + named.name + " (" +
         (detail.empty() ? named.description : detail) + ")";
}
