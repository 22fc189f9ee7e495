#include <signal.h>

#include "app/Console.h"

// A closed pipe on standard error would otherwise end the run by SIGPIPE
// before the report is written; a failed write to it is an error to ignore.
// A file size limit (ulimit -f) is a failed write too, not the run's end.
// Held back, the two signals make the write fail (EPIPE, EFBIG) as ignored
// ones would, and one call holds both; the run starts nothing that would
// inherit the mask.
void PrepareProcess() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &held, nullptr);
}

bool WriteMessage(std::FILE* stream, const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}
