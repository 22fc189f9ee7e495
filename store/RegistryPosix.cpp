#include "store/RegistryPosix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ErrnoPosix.h"
#include "platform/FileWritesPosix.h"
#include "store/RegistryStore.h"
#include "store/ValueFile.h"

namespace {

constexpr mode_t kValueMode = 0644;

Status NotAName() { return Status::Of(Status::Kind::Failed, "not a name the store uses"); }

// A key element or value name must stay one entry inside its folder. Names
// starting with '.' are kept for the store's own files (temporary files, the lock).
bool IsPlainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The folders of a key path below the store's root, in order
// (HKEY_LOCAL_MACHINE, SOFTWARE, ...); false when an element could leave
// its folder or name one of the store's own files.
bool KeyFolders(const std::string& keyPath, std::vector<std::string>& folders) {
  folders = {kHiveFolderName};
  for (std::size_t start = 0; start <= keyPath.size();) {
    std::size_t end = keyPath.find('\\', start);
    if (end == std::string::npos) end = keyPath.size();
    folders.push_back(keyPath.substr(start, end - start));
    if (!IsPlainName(folders.back())) return false;
    start = end + 1;
  }
  return true;
}

WalkRules StoreRules(Missing missing) {
  WalkRules rules;
  rules.missing = missing;
  rules.storeRules = true;
  return rules;
}

// A key handle is its folder's descriptor.
int Folder(KeyHandle key) { return static_cast<int>(key); }

// Reads exactly `size` bytes: a file that ends sooner changed under the read
// or was not read whole, and what was read is not the value.
Status ReadExactlyAt(int fd, char* data, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = pread(fd, data + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n == 0) {
      return Status::Of(Status::Kind::Failed, "the value file ended after " + std::to_string(got) +
                                                  " of its " + std::to_string(size) + " bytes");
    }
    // More than was asked is not what the file holds, whatever put it there.
    if (static_cast<std::size_t>(n) > size - got) {
      return Status::Of(Status::Kind::Failed, "the read gave " + std::to_string(n) +
                                                  " bytes where " + std::to_string(size - got) +
                                                  " were asked");
    }
    got += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

// A value of unknown type and one byte: what is in a value's place but is
// not a regular file (a folder, a pipe, a device, a link) reads as a bad
// value, is reported and replaced, and is never read from or followed.
Status NotAValueFile(ValueType& type, std::string& data) {
  type = ValueType::Unknown;
  data.assign(1, '\0');
  return Status::Ok();
}

// The value open as `fd`: as many bytes as the file held when it was opened,
// up to one byte past the bound, which tells a value that is too large
// without reading any more of it.
Status ReadOpenValue(int fd, std::uint32_t limit, ValueType& type, std::string& data) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return FromErrno(errno);
  if (!S_ISREG(info.st_mode)) return NotAValueFile(type, data);
  const std::size_t bound = kMaxTypeLine + limit + 1;
  const std::size_t size = std::min(static_cast<std::size_t>(info.st_size), bound);
  std::string bytes(size, '\0');
  const Status read = ReadExactlyAt(fd, bytes.data(), size);
  if (!read.ok()) return read;
  const ValueFileHeader header = ParseValueHeader(std::string_view(bytes).substr(0, kMaxTypeLine));
  type = header.Type;
  if (size - header.DataOffset > limit) return Status::Of(Status::Kind::TooLarge);
  data = bytes.substr(header.DataOffset);
  return Status::Ok();
}

// Whether the open folder `fd` is still in the tree (not removed since).
bool StillLinked(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && info.st_nlink > 0;
}

}  // namespace

std::string StoreLockFile(const std::string& root) { return root + "/" + kLockFileName; }

Result<Walked> WalkToStoreRoot(const std::string& root, Missing missing) {
  if (!root.empty() && root[0] == '/') return WalkPath(nullptr, root, StoreRules(missing));
  // How the working folder was reached is no more trusted than any other
  // way to the store.
  char* here = getcwd(nullptr, 0);
  if (here == nullptr) return FromErrno(errno);
  const std::string absolute = std::string(here) + "/" + root;
  std::free(here);
  return WalkPath(nullptr, absolute, StoreRules(missing));
}

PosixRegistry::PosixRegistry(std::string root) : root_(std::move(root)) {}

PosixRegistry::~PosixRegistry() { ForgetKey(); }

void PosixRegistry::ForgetKey() {
  if (keyForWriting_ >= 0) close(keyForWriting_);
  keyForWriting_ = -1;
  keyFolder_ = Walked();
  keyed_ = false;
  keyPath_.clear();
}

void PosixRegistry::Note(const Walked& walked) {
  places_.insert(places_.end(), walked.links.begin(), walked.links.end());
  if (walked.complete) places_.push_back(IdentityOf(walked.info));
}

Status PosixRegistry::KeyFolder(const std::string& path, Missing missing, int& fd) {
  if (keyed_ && path == keyPath_ && StillLinked(keyFolder_.fd())) {
    fd = keyFolder_.fd();
    return Status::Ok();
  }
  ForgetKey();
  std::vector<std::string> folders;
  if (!KeyFolders(path, folders)) return NotAName();
  // A folder that is not there ends the walk where it is, so that what was
  // passed is known as the store's all the same.
  const Missing walking = missing == Missing::Make ? Missing::Make : Missing::Stop;
  if (rooted_ && !StillLinked(rootFolder_.fd())) rooted_ = false;
  if (!rooted_) {
    Result<Walked> root = WalkToStoreRoot(root_, walking);
    if (!root.ok()) return root.status();
    Note(root.value());
    if (!root.value().complete) return Status::Of(Status::Kind::Absent);
    rootFolder_ = std::move(root.value());
    rooted_ = true;
  }
  std::string below;
  for (const std::string& folder : folders) below += (below.empty() ? "" : "/") + folder;
  Result<Walked> key = WalkPath(&rootFolder_, below, StoreRules(walking));
  if (!key.ok()) return key.status();
  Walked& level = key.value();
  places_.insert(places_.end(), level.links.begin(), level.links.end());
  places_.insert(places_.end(), level.reached.begin(), level.reached.end());
  if (!level.complete) return Status::Of(Status::Kind::Absent);
  keyFolder_ = std::move(level);
  keyed_ = true;
  keyPath_ = path;
  fd = keyFolder_.fd();
  return Status::Ok();
}

Result<int> PosixRegistry::RootFolder() {
  if (!rooted_) {
    Result<Walked> root = WalkToStoreRoot(root_, Missing::Fail);
    if (!root.ok()) return root.status();
    Note(root.value());
    rootFolder_ = std::move(root.value());
    rooted_ = true;
  }
  return rootFolder_.fd();
}

Status PosixRegistry::Places(bool files, std::vector<Identity>& places) {
  int fd = -1;
  // What the walks found stays the store's: only a key not reached yet is walked.
  const std::string key = std::string(kStoreKeyPath).substr(1);
  const Status reached =
      keyed_ && keyPath_ == key ? Status::Ok() : KeyFolder(key, Missing::Stop, fd);
  places = places_;
  struct stat info {};
  if (files && keyed_ && fstatat(keyFolder_.fd(), kStoreValueName, &info, AT_SYMLINK_NOFOLLOW) == 0)
    places.push_back(IdentityOf(info));
  if (files && rooted_ && fstatat(rootFolder_.fd(), kLockFileName, &info, AT_SYMLINK_NOFOLLOW) == 0)
    places.push_back(IdentityOf(info));
  return reached;
}

Status PosixRegistry::OpenKey(const std::string& path, ReadAccess, KeyHandle& key) {
  // Reading a value, like KEY_QUERY_VALUE, needs only the right to pass
  // through the key folders and to read the value file, not to list folders.
  int fd = -1;
  const Status status = KeyFolder(path, Missing::Fail, fd);
  if (!status.ok()) return status;
  key = fd;
  return Status::Ok();
}

Result<KeyLife> PosixRegistry::CreateKey(const std::string& path, KeyHandle& key) {
  int walked = -1;
  const Status status = KeyFolder(path, Missing::Make, walked);
  if (!status.ok()) return status;
  // Opened for reading so that the folder can be flushed after a save.
  if (keyForWriting_ < 0) {
    keyForWriting_ = faccessat(walked, ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0
                         ? openat(walked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    if (keyForWriting_ < 0) return FromErrno(errno);
  }
  key = keyForWriting_;
  return KeyLife::Lasting;  // a folder on disk
}

Status PosixRegistry::ReadValue(KeyHandle key, const std::string& name, std::uint32_t limit,
                                ValueType& type, std::string& data) {
  if (!IsPlainName(name)) return NotAName();
  // Non-blocking, so that a pipe in a value's place is refused, not waited
  // on; a link there is not followed (ELOOP, then a look tells it is one).
  const int fd =
      openat(Folder(key), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    struct stat entry {};
    if (error == ELOOP && fstatat(Folder(key), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(entry.st_mode)) {
      return NotAValueFile(type, data);
    }
    // Only a link in the value's place reads as a bad value; ELOOP for
    // anything else is a failed read like any other.
    return FromErrno(error, ErrnoCall::LookUp);
  }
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
  return ReplaceFile(folder, name, value).status;
}

// SetValue flushes the value and its folder before it returns.
Status PosixRegistry::FlushKey(KeyHandle) { return Status::Ok(); }

// Every handle given out is one the registry keeps (see KeyFolder).
void PosixRegistry::CloseKey(KeyHandle) {}

std::string PosixRegistryRoot() {
  const char* root = std::getenv("SERIALNO_REGISTRY_ROOT");
  return root != nullptr && *root != '\0' ? root : "/var/lib/serialno/registry";
}

PosixRegistry& SystemPosixRegistry() {
  // Kept to the process's end, where the kernel closes its folders: closing
  // them one by one on the way out would tell no one anything.
  static PosixRegistry& registry = *new PosixRegistry(PosixRegistryRoot());
  return registry;
}

Registry& SystemRegistry() { return SystemPosixRegistry(); }
