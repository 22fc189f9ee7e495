#include <cstdio>

#include "app/Run.h"

int main(int argc, char* argv[]) {
  const RunServices system{SystemRegistry(), SystemGuidServices(), SystemClock(),
                           SystemMachineLock()};
  return RunSerialNo(argc, argv, system, stderr);
}
