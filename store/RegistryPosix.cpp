#include "store/RegistryPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "store/ValueFile.h"
#include "store/FileWritesPosix.h"

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kValueMode = 0644;

// The one place where a failed system call becomes a registry result: only a
// missing entry says anything about what is stored.
RegResult FromErrno(int error) { return error == ENOENT ? RegResult::NotFound : RegResult::Failed; }

// A key element or value name must stay one entry inside its folder. Names
// starting with '.' are kept for the store's own files (temporary files, the lock).
bool IsPlainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A key handle is its folder's descriptor.
int Folder(KeyHandle key) { return static_cast<int>(key); }

// Stops at `size` bytes or at the end of the file.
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

// What a query found of a value file: its type line and, when the file is
// small, all of its data, taken in one read. An entry in a value's place
// that is not a regular file (a folder, a pipe, a device) is a value of
// unknown type and one byte, so that it reads as a bad value, is reported
// and replaced, and is never read from.
struct ValueRead {
  bool Regular = false;
  ValueFileHeader Header{ValueType::Unknown, 0};
  std::uint32_t DataSize = 1;
  bool Complete = false;  // Data holds all DataSize bytes
  std::string Data;
};

// Enough for any value the store itself writes, with room to spare; a larger
// file is only measured here.
constexpr std::size_t kWholeReadBytes = kMaxTypeLine + 4096;

RegResult ReadValue(int folder, const std::string& name, std::size_t limit, ValueRead& value) {
  if (!IsPlainName(name)) return RegResult::Failed;
  // Non-blocking, so that a pipe in a value's place is refused, not waited on.
  const int fd = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return FromErrno(errno);
  struct stat info {};
  RegResult result = RegResult::Ok;
  if (fstat(fd, &info) != 0) {
    result = FromErrno(errno);
  } else if (S_ISREG(info.st_mode)) {
    value.Regular = true;
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    const std::size_t wanted = fileSize < limit ? fileSize : limit;
    std::string bytes(wanted, '\0');
    std::size_t got = 0;
    if (!ReadAllAt(fd, bytes.data(), wanted, 0, got)) {
      result = FromErrno(errno);
    } else {
      bytes.resize(got);
      value.Header = ParseValueHeader(std::string_view(bytes).substr(0, kMaxTypeLine));
      const std::uint64_t size = fileSize - value.Header.DataOffset;
      value.DataSize = size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(size);
      value.Complete = got == fileSize;
      value.Data = bytes.substr(value.Header.DataOffset);
    }
  }
  close(fd);
  return result;
}

bool FlushFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool MakeStoreFolders(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (mkdir(prefix.c_str(), kFolderMode) == 0) {
      // A new folder lasts a power loss only once its parent is flushed; the
      // next level and the value are made after it, so the order holds.
      if (chmod(prefix.c_str(), kFolderMode) != 0 || !FlushFolder(ParentOf(prefix))) return false;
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

RegResult PosixRegistry::OpenKey(const std::string& path, ReadAccess, KeyHandle& key) {
  std::string folder;
  if (!KeyFolder(path, folder)) return RegResult::Failed;
  // Reading a value, like KEY_QUERY_VALUE, needs only the right to pass
  // through the key folders and to read the value file, not to list folders.
  const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  key = fd;
  return RegResult::Ok;
}

RegResult PosixRegistry::CreateKey(const std::string& path, KeyHandle& key) {
  std::string folder;
  if (!KeyFolder(path, folder)) return RegResult::Failed;
  if (!MakeStoreFolders(folder)) return FromErrno(errno);
  if (faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return FromErrno(errno);
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  key = fd;
  return RegResult::Ok;
}

RegResult PosixRegistry::QueryValueInfo(KeyHandle key, const std::string& name, ValueType& type,
                                        std::uint32_t& size) {
  lastRead_.reset();
  ValueRead value;
  const RegResult result = ReadValue(Folder(key), name, kWholeReadBytes, value);
  if (result != RegResult::Ok) return result;
  type = value.Header.Type;
  size = value.DataSize;
  // The data query that follows is answered from this read: one open and
  // one read of the file for both, and both see the same value.
  if (value.Complete) lastRead_ = LastRead{key, name, type, std::move(value.Data)};
  return RegResult::Ok;
}

RegResult PosixRegistry::QueryValueData(KeyHandle key, const std::string& name, ValueType& type,
                                        char* data, std::uint32_t& size) {
  ValueRead value;
  if (lastRead_ && lastRead_->Key == key && lastRead_->Name == name) {
    value.Regular = true;
    value.Header.Type = lastRead_->Type;
    value.Data = std::move(lastRead_->Data);
    value.DataSize = static_cast<std::uint32_t>(value.Data.size());
  } else {
    // Like the registry, refuse a buffer too small for the data rather than cut it.
    const RegResult result = ReadValue(Folder(key), name, kMaxTypeLine + size + 1, value);
    if (result != RegResult::Ok) return result;
    if (value.Regular && !value.Complete) return RegResult::Failed;
  }
  lastRead_.reset();
  if (!value.Regular) {
    type = ValueType::Unknown;
    size = 0;
    return RegResult::Ok;
  }
  if (value.DataSize > size) return RegResult::Failed;
  std::copy(value.Data.begin(), value.Data.end(), data);
  type = value.Header.Type;
  size = value.DataSize;
  return RegResult::Ok;
}

RegResult PosixRegistry::SetValue(KeyHandle key, const std::string& name, ValueType type,
                                  const char* data, std::uint32_t size) {
  if (!IsPlainName(name)) return RegResult::Failed;
  const int folder = Folder(key);
  Reached(WriteStep::Start);
  RemoveStaleTempFiles(folder, name);
  const std::string temp = TempName();
  const int fd = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kValueMode);
  if (fd < 0) return FromErrno(errno);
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
    const int error = errno;
    unlinkat(folder, temp.c_str(), 0);
    return FromErrno(error);
  }
  Reached(WriteStep::Renamed);
  // The rename is durable only once the folder is.
  if (fsync(folder) != 0) return FromErrno(errno);
  Reached(WriteStep::FolderFlushed);
  return RegResult::Ok;
}

// SetValue flushes the value and its folder before it returns.
RegResult PosixRegistry::FlushKey(KeyHandle) { return RegResult::Ok; }

void PosixRegistry::CloseKey(KeyHandle key) {
  if (lastRead_ && lastRead_->Key == key) lastRead_.reset();
  close(Folder(key));
}

std::string PosixRegistryRoot() {
  const char* root = std::getenv("SERIALNO_REGISTRY_ROOT");
  return root != nullptr && *root != '\0' ? root : "/var/lib/serialno/registry";
}

Registry& SystemRegistry() {
  static PosixRegistry registry(PosixRegistryRoot());
  return registry;
}
