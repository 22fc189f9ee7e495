// The limit a run cannot beat: start, put one line in place of the report
// the way a report must be replaced (a new file beside it, renamed over it,
// so that no reader finds it empty), exit.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  static const char line[] = "SerialNo = 00000000-0000-0000-0000-000000000000\n";
  const char* report = argc > 1 ? argv[1] : "serialno.txt";
  char temp[4096];
  if (snprintf(temp, sizeof temp, "%s.tmp-%d", report, static_cast<int>(getpid())) >=
      static_cast<int>(sizeof temp)) {
    return 2;
  }
  const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0 || write(fd, line, sizeof line - 1) != sizeof line - 1) return 2;
  if (close(fd) != 0 || rename(temp, report) != 0) return 2;
  return 0;
}
