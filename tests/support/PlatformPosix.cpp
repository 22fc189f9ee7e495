/*
 * Sets the POSIX values of the platform constants; the header's extern declarations give them
 * external linkage.
 */
#include "tests/support/Platform.h"

const bool kIsWindows = false;
const char* const kLineEnd = "\n";
const char* const kFullDiskPath = "/dev/full";
const char* const kDefaultReport = "./serialno.txt";
const bool kReadersSeeRenamesWhole = true;
