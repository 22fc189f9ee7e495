// The floor of a durable first run: what any program that keeps a new
// number across a power loss and reports it must do at the least. It draws
// the number, writes the value to a new file in the key's folder, flushes it,
// renames it over the value, flushes the folder, and replaces the report by
// a new file renamed over it. Built and linked as the package's program is
// (the shared C library and C++ runtime, the package's flags), so that the
// ratio to it is what serialno's own work costs.
// With --later, the floor of a later run: it reads the value and the report
// and renews the report's time, as a later run that finds its own report does.
//
// floor [--later] KEY-FOLDER REPORT
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

bool WriteFile(int folder, const std::string& temp, const std::string& bytes, bool flush) {
  const int fd = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const bool flushed = !flush || fsync(fd) == 0;
  return close(fd) == 0 && written && flushed;
}

bool ReadFile(int folder, const char* name, char* bytes, std::size_t size, bool touch) {
  const int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = pread(fd, bytes, size, 0) > 0 && (!touch || futimens(fd, nullptr) == 0);
  return close(fd) == 0 && read;
}

int Later(const char* keyFolder, const char* report) {
  char bytes[64];
  const int key = open(keyFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (key < 0 || !ReadFile(key, "EncodedSerialNumber", bytes, sizeof bytes, false)) return 2;
  close(key);
  return ReadFile(AT_FDCWD, report, bytes, sizeof bytes, true) ? 0 : 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && std::string(argv[1]) == "--later") return Later(argv[2], argv[3]);
  if (argc != 3) return 2;
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) return 2;
  char text[40];
  snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
           bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  const std::string temp = ".floor.tmp-" + std::to_string(getpid());

  const int key = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (key < 0) return 2;
  if (!WriteFile(key, temp, "REG_SZ\n{" + std::string(text) + "}", true) ||
      renameat(key, temp.c_str(), key, "EncodedSerialNumber") != 0 || fsync(key) != 0) {
    return 2;
  }
  close(key);

  const std::string report = argv[2];
  const std::string reportTemp = report + temp;
  if (!WriteFile(AT_FDCWD, reportTemp, "SerialNo = " + std::string(text) + "\n", false) ||
      rename(reportTemp.c_str(), report.c_str()) != 0) {
    return 2;
  }
  return 0;
}
