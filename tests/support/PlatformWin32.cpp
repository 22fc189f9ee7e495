#include "tests/support/Platform.h"

const bool kIsWindows = true;
const char* const kLineEnd = "\r\n";
// Wine maps the Unix root to Z:.
const char* const kFullDiskPath = "Z:\\dev\\full";
const char* const kDefaultReport = ".\\serialno.txt";
const bool kReadersSeeRenamesWhole = false;
