/*
 * Calls PrepareProcess before any service is obtained; RunSerialNo's result becomes the exit code.
 */
#include <cstdio>

#include "app/Console.h"
#include "app/Run.h"

int main(int argc, char* argv[]) {
  PrepareProcess();
  const RunServices system{SystemRegistry(), SystemGuidServices(), SystemClock(),
                           SystemMachineLock()};
  return RunSerialNo(argc, argv, system, stdout, stderr);
}
