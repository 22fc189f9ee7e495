#include "store/RegistryPosix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/FileWritesPosix.h"
#include "store/ValueFile.h"

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kValueMode = 0644;

// Whether a failed call was looking an entry up by name, where ENOENT says
// the entry is not there, or working on one already open, where nothing it
// answers can mean that.
enum class Stage { LookUp, Open };

// The one place where a failed system call becomes a Status: only a name
// that was not found says anything about what is stored.
Status FromErrno(int error, Stage stage) {
  const Status::Kind kind = error == ENOENT && stage == Stage::LookUp ? Status::Kind::Absent
                                                                      : Status::Kind::Failed;
  return Status::Of(kind, std::strerror(error));
}

Status NotAName() { return Status::Of(Status::Kind::Failed, "not a name the store uses"); }

// A key element or value name must stay one entry inside its folder. Names
// starting with '.' are kept for the store's own files (temporary files, the lock).
bool IsPlainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A key handle is its folder's descriptor.
int Folder(KeyHandle key) { return static_cast<int>(key); }

// Stops at `size` bytes or at the end of the file.
bool ReadAllAt(int fd, char* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, data + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The value open as `fd`. An entry in a value's place that is not a regular
// file (a folder, a pipe, a device) is a value of unknown type and one byte,
// so that it reads as a bad value, is reported and replaced, and is never
// read from.
Status ReadOpenValue(int fd, std::uint32_t limit, ValueType& type, std::string& data) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return FromErrno(errno, Stage::Open);
  if (!S_ISREG(info.st_mode)) {
    type = ValueType::Unknown;
    data.assign(1, '\0');
    return Status::Ok();
  }
  // One byte past the bound tells a value that is too large, without
  // reading any more of it.
  std::string bytes(kMaxTypeLine + limit + 1, '\0');
  std::size_t got = 0;
  if (!ReadAllAt(fd, bytes.data(), bytes.size(), got)) return FromErrno(errno, Stage::Open);
  bytes.resize(got);
  const ValueFileHeader header = ParseValueHeader(std::string_view(bytes).substr(0, kMaxTypeLine));
  type = header.Type;
  if (got - header.DataOffset > limit) return Status::Of(Status::Kind::TooLarge);
  data = bytes.substr(header.DataOffset);
  return Status::Ok();
}

bool FlushFolder(int folder) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

// A folder just made in `parent`, set up through its own descriptor so that
// nothing put in its place meanwhile is changed: exactly 0755 whatever the
// umask, since every reader of the store must get in, and flushed into its
// parent, since it lasts a power loss only then.
bool SetUpNewFolder(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fchmod(fd, kFolderMode) == 0;
  close(fd);
  return ok && FlushFolder(parent);
}

// Makes `path` and its missing parents, one level at a time through the
// parent's descriptor; each new level is flushed before the next is made, so
// the order holds after a power loss. Sets errno when it fails.
bool MakeStoreFolders(const std::string& path) {
  int parent = open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return false;
  bool ok = true;
  for (std::size_t start = 0; ok && start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty()) continue;
    if (mkdirat(parent, element.c_str(), kFolderMode) == 0) {
      ok = SetUpNewFolder(parent, element.c_str());
    } else if (errno != EEXIST) {
      ok = false;
    }
    const int child = ok ? openat(parent, element.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    const int error = errno;
    close(parent);
    errno = error;
    parent = child;
    ok = child >= 0;
  }
  if (parent >= 0) close(parent);
  return ok;
}

}  // namespace

std::string StoreHiveFolder(const std::string& root) { return root + "/HKEY_LOCAL_MACHINE"; }

bool StoreKeyFolder(const std::string& root, const std::string& keyPath, std::string& folder) {
  folder = StoreHiveFolder(root);
  std::size_t start = 0;
  while (start <= keyPath.size()) {
    std::size_t end = keyPath.find('\\', start);
    if (end == std::string::npos) end = keyPath.size();
    const std::string element = keyPath.substr(start, end - start);
    if (!IsPlainName(element)) return false;
    folder += "/" + element;
    start = end + 1;
  }
  return true;
}

std::string StoreLockFile(const std::string& root) { return root + "/.lock"; }

PosixRegistry::PosixRegistry(std::string root) : root_(std::move(root)) {}

Status PosixRegistry::OpenKey(const std::string& path, ReadAccess, KeyHandle& key) {
  std::string folder;
  if (!StoreKeyFolder(root_, path, folder)) return NotAName();
  // Reading a value, like KEY_QUERY_VALUE, needs only the right to pass
  // through the key folders and to read the value file, not to list folders.
  const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno, Stage::LookUp);
  key = fd;
  return Status::Ok();
}

Status PosixRegistry::CreateKey(const std::string& path, KeyHandle& key) {
  std::string folder;
  if (!StoreKeyFolder(root_, path, folder)) return NotAName();
  if (!MakeStoreFolders(folder)) return FromErrno(errno, Stage::Open);
  if (faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return FromErrno(errno, Stage::Open);
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno, Stage::Open);
  key = fd;
  return Status::Ok();
}

Status PosixRegistry::ReadValue(KeyHandle key, const std::string& name, std::uint32_t limit,
                                ValueType& type, std::string& data) {
  if (!IsPlainName(name)) return NotAName();
  // Non-blocking, so that a pipe in a value's place is refused, not waited on.
  const int fd = openat(Folder(key), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return FromErrno(errno, Stage::LookUp);
  // From here on the value is there: whatever fails is a failed read.
  const Status status = ReadOpenValue(fd, limit, type, data);
  close(fd);
  return status;
}

Status PosixRegistry::SetValue(KeyHandle key, const std::string& name, ValueType type,
                               const std::string& data) {
  if (!IsPlainName(name)) return NotAName();
  const int folder = Folder(key);
  Reached(WriteStep::Start);
  RemoveStaleTempFiles(folder, name);
  Replacement value;
  value.parts = {TypeLine(type), data};
  value.mode = kValueMode;  // whatever the umask: every reader of the store must read it
  value.exactMode = true;
  value.durable = true;
  value.onStep = [this](ReplaceStep step) {
    switch (step) {
      case ReplaceStep::TempCreated:
        return Reached(WriteStep::TempCreated);
      case ReplaceStep::PartWritten:
        return Reached(WriteStep::TypeLineWritten);
      case ReplaceStep::TempWritten:
        return Reached(WriteStep::TempWritten);
      case ReplaceStep::TempFlushed:
        return Reached(WriteStep::TempFlushed);
      case ReplaceStep::Renamed:
        return Reached(WriteStep::Renamed);
      case ReplaceStep::FolderFlushed:
        return Reached(WriteStep::FolderFlushed);
    }
  };
  const Replaced replaced = ReplaceFile(folder, name, value);
  return replaced.error == 0 ? Status::Ok() : FromErrno(replaced.error, Stage::Open);
}

// SetValue flushes the value and its folder before it returns.
Status PosixRegistry::FlushKey(KeyHandle) { return Status::Ok(); }

void PosixRegistry::CloseKey(KeyHandle key) { close(Folder(key)); }

std::string PosixRegistryRoot() {
  const char* root = std::getenv("SERIALNO_REGISTRY_ROOT");
  return root != nullptr && *root != '\0' ? root : "/var/lib/serialno/registry";
}

Registry& SystemRegistry() {
  static PosixRegistry registry(PosixRegistryRoot());
  return registry;
}
