#include "app/Program.h"
#include "store/StorePathPosix.h"

// A POSIX file name is bytes: the arguments are used as they came.
int main(int argc, char* argv[]) {
  const FolderLooksRemembered oneRun;
  return RunProgram({argv, argv + argc});
}
