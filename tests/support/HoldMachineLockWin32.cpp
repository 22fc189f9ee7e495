// Holds the program's own machine lock for SECONDS, as a long run would, so
// that a run started meanwhile waits its full lock wait. Prints "held" once
// it holds it.
// Usage: hold-machine-lock SECONDS
#include <windows.h>

#include <cstdio>
#include <string>

#include "store/MachineLock.h"

int main(int argc, char* argv[]) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
  MachineLockHold hold(SystemMachineLock(), 1000);
  if (!hold.Held()) {
    const std::string why = hold.Answer().busy()
                                ? "another run holds the lock"
                                : hold.Answer().failure().Describe("the lock cannot be had");
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds) * 1000);
  return 0;
}
