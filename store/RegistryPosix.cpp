#include "store/RegistryPosix.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "store/ValueFile.h"

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kValueMode = 0644;

// A key element or value name must stay one entry inside its folder. Names
// starting with '.' are kept for the store's own temporary files.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A key handle is its folder's descriptor.
int Folder(KeyHandle key) { return static_cast<int>(key); }

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool ReadAllAt(int fd, char* data, std::size_t size, off_t offset, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens a value file and reads its type line.
struct OpenValue {
  int Fd = -1;
  ValueFileHeader Header{};
  std::uint64_t DataSize = 0;
  ~OpenValue() {
    if (Fd >= 0) close(Fd);
  }
  bool Open(int folder, const std::string& name) {
    if (!IsPlainName(name)) return false;
    // Non-blocking, so that a pipe in a value's place is refused, not waited on.
    Fd = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (Fd < 0 || fstat(Fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    char start[kMaxTypeLine];
    std::size_t got;
    if (!ReadAllAt(Fd, start, sizeof start, 0, got)) return false;
    Header = ParseValueHeader(std::string_view(start, got));
    DataSize = static_cast<std::uint64_t>(info.st_size) - Header.DataOffset;
    return DataSize <= UINT32_MAX;
  }
};

std::string TempName(const std::string& name) {
  unsigned char noise[6] = {};
  getrandom(noise, sizeof noise, 0);
  std::string suffix;
  for (unsigned char byte : noise) {
    suffix += "0123456789abcdef"[byte >> 4];
    suffix += "0123456789abcdef"[byte & 15];
  }
  return "." + name + ".tmp-" + suffix;
}

}  // namespace

bool MakeStoreFolders(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (mkdir(prefix.c_str(), kFolderMode) == 0) {
      chmod(prefix.c_str(), kFolderMode);
    } else if (errno != EEXIST) {
      return false;
    }
    if (end == std::string::npos) return true;
  }
}

PosixRegistry::PosixRegistry(std::string root) : root_(std::move(root)) {}

bool PosixRegistry::KeyFolder(const std::string& path, std::string& folder) const {
  folder = root_ + "/HKEY_LOCAL_MACHINE";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    if (!IsPlainName(element)) return false;
    folder += "/" + element;
    start = end + 1;
  }
  return true;
}

bool PosixRegistry::OpenKey(const std::string& path, ReadAccess, KeyHandle& key) {
  // Every read request asks the same of a folder: that it can be read.
  std::string folder;
  if (!KeyFolder(path, folder)) return false;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  key = fd;
  return true;
}

bool PosixRegistry::CreateKey(const std::string& path, KeyHandle& key) {
  std::string folder;
  if (!KeyFolder(path, folder) || !MakeStoreFolders(folder)) return false;
  if (faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) return false;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  key = fd;
  return true;
}

bool PosixRegistry::QueryValueInfo(KeyHandle key, const std::string& name, ValueType& type,
                                   std::uint32_t& size) {
  OpenValue value;
  if (!value.Open(Folder(key), name)) return false;
  type = value.Header.Type;
  size = static_cast<std::uint32_t>(value.DataSize);
  return true;
}

bool PosixRegistry::QueryValueData(KeyHandle key, const std::string& name, ValueType& type,
                                   char* data, std::uint32_t& size) {
  OpenValue value;
  // Like the registry, refuse a buffer too small for the data rather than cut it.
  if (!value.Open(Folder(key), name) || value.DataSize > size) return false;
  std::size_t got;
  if (!ReadAllAt(value.Fd, data, value.DataSize, static_cast<off_t>(value.Header.DataOffset),
                 got)) {
    return false;
  }
  type = value.Header.Type;
  size = static_cast<std::uint32_t>(got);
  return true;
}

bool PosixRegistry::SetValue(KeyHandle key, const std::string& name, ValueType type,
                             const char* data, std::uint32_t size) {
  if (!IsPlainName(name)) return false;
  const int folder = Folder(key);
  Reached(WriteStep::Start);
  const std::string temp = TempName(name);
  const int fd = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kValueMode);
  if (fd < 0) return false;
  Reached(WriteStep::TempCreated);
  const std::string_view line = TypeLine(type);
  bool ok = fchmod(fd, kValueMode) == 0 && WriteAll(fd, line.data(), line.size());
  if (ok) Reached(WriteStep::TypeLineWritten);
  ok = ok && WriteAll(fd, data, size);
  if (ok) Reached(WriteStep::TempWritten);
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) Reached(WriteStep::TempFlushed);
  ok = ok && renameat(folder, temp.c_str(), folder, name.c_str()) == 0;
  if (!ok) {
    unlinkat(folder, temp.c_str(), 0);
    return false;
  }
  Reached(WriteStep::Renamed);
  // The rename is durable only once the folder is.
  if (fsync(folder) != 0) return false;
  Reached(WriteStep::FolderFlushed);
  return true;
}

void PosixRegistry::CloseKey(KeyHandle key) { close(Folder(key)); }

std::string PosixRegistryRoot() {
  const char* root = std::getenv("SERIALNO_REGISTRY_ROOT");
  return root != nullptr && *root != '\0' ? root : "/var/lib/serialno/registry";
}

Registry& SystemRegistry() {
  static PosixRegistry registry(PosixRegistryRoot());
  return registry;
}
