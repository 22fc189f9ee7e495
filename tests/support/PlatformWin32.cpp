#include "tests/support/Platform.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

// In text mode each "\n" would reach CTest as CR LF, and the CR would become
// part of every test suite's name.
void PrepareTestOutput() { _setmode(_fileno(stdout), _O_BINARY); }

const bool kIsWindows = true;
const char* const kLineEnd = "\r\n";
// Wine maps the Unix root to Z:.
const char* const kFullDiskPath = "Z:\\dev\\full";
const char* const kDefaultReport = ".\\serialno.txt";
const bool kReadersSeeRenamesWhole = false;
