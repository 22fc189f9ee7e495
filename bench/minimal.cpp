// The limit a run cannot beat: start, replace the report with one line, exit.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  static const char line[] = "SerialNo = 00000000-0000-0000-0000-000000000000\n";
  const int fd = open(argc > 1 ? argv[1] : "serialno.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, line, sizeof line - 1) != sizeof line - 1) return 2;
  return close(fd) == 0 ? 0 : 2;
}
