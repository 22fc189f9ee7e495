#include <signal.h>

#include "app/Console.h"

// A closed pipe on standard error would otherwise end the run by SIGPIPE
// before the report is written; a failed write to it is an error to ignore.
// A file size limit (ulimit -f) is a failed write too, not the run's end.
void PrepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

bool WriteMessage(std::FILE* stream, const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}
