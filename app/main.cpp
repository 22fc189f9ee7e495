#include <cstdio>

#include "app/Run.h"

int main(int argc, char* argv[]) {
  return RunSerialNo(argc, argv, {SystemRegistry(), SystemGuidServices(), SystemClock()}, stderr);
}
