#include <signal.h>

#include "app/Console.h"

// A closed pipe on standard error would otherwise end the run by SIGPIPE
// before the report is written; a failed write to it is an error to ignore.
void PrepareProcess() { signal(SIGPIPE, SIG_IGN); }

void WriteMessage(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
