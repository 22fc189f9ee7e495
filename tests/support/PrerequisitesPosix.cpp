#include <unistd.h>

#include <filesystem>

#include "tests/support/Prerequisites.h"
#include "tests/support/Process.h"

bool Have(Prerequisite prerequisite) {
  switch (prerequisite) {
    case Prerequisite::Root:
      return geteuid() == 0;
    case Prerequisite::Strace:
      return std::filesystem::exists(kStraceProgram);
    case Prerequisite::SecondUser:
      return CanStartAsOrdinaryUser();
    case Prerequisite::MountNamespace: {
      ProcessRun unshare;
      unshare.args = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs t /mnt"};
      return geteuid() == 0 && RunProcess(unshare).status == 0;
    }
    case Prerequisite::PidNamespace: {
      ProcessRun unshare;
      unshare.args = {"/usr/bin/unshare", "--pid", "--fork", "/bin/true"};
      return geteuid() == 0 && RunProcess(unshare).status == 0;
    }
    case Prerequisite::Mount:
    case Prerequisite::Symlinks:
    case Prerequisite::ReaderBlocksReplace:
    case Prerequisite::Lease:
    case Prerequisite::FewDescriptors:
    case Prerequisite::OpenFolderStays:
    case Prerequisite::LinksShownAsLinks:
    case Prerequisite::FolderFlags:
      break;
  }
  return false;
}
