#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/PathWalkPosix.h"
#include "store/Registry.h"

// HKEY_LOCAL_MACHINE emulated as a folder tree: <root>/HKEY_LOCAL_MACHINE/
// holds one folder per key element and one file per value (see ValueFile.h).
// The folder's permissions stand for the key's access rights; the folders
// are reached only by the store's rules (see WalkRules), each key level by a
// walk of its own from the one above, so that what each walk reached is the
// store's own.
class PosixRegistry : public Registry {
 public:
  // The points a value write passes, in order; a crash between any two leaves
  // the old value or the new one.
  enum class WriteStep {
    Start,
    TempCreated,
    TypeLineWritten,
    TempWritten,
    TempFlushed,
    Renamed,
    FolderFlushed,
  };

  explicit PosixRegistry(std::string root);
  ~PosixRegistry() override;
  PosixRegistry(const PosixRegistry&) = delete;
  PosixRegistry& operator=(const PosixRegistry&) = delete;

  // Called at each step of every SetValue: the seam for crash tests.
  void OnWriteStep(std::function<void(WriteStep)> observer) { observer_ = std::move(observer); }

  Status OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) override;
  Result<KeyLife> CreateKey(const std::string& path, KeyHandle& key) override;
  Status ReadValue(KeyHandle key, const std::string& name, std::uint32_t limit, ValueType& type,
                   std::string& data) override;
  Status SetValue(KeyHandle key, const std::string& name, ValueType type,
                  const std::string& data) override;
  Status FlushKey(KeyHandle key) override;
  void CloseKey(KeyHandle key) override;

  // The store's own as its walks found them: its root, the folders of its
  // key as far as they are there, every link on their way and, with
  // `files`, the value and the lock as they are now. What it has not walked
  // yet is walked now. `places` gets what is known even when the walk
  // failed, and the Status says why it went no further.
  Status Places(bool files, std::vector<Identity>& places);
  // The store's root folder (O_PATH), walked to once; the registry keeps it.
  Result<int> RootFolder();

 private:
  void Reached(WriteStep step) const {
    if (observer_) observer_(step);
  }

  // The key's folder (O_PATH): walked to, or when it was walked to before
  // and is still there, the one found then.
  Status KeyFolder(const std::string& path, Missing missing, int& fd);
  // Keeps what a walk reached and passed as the store's own.
  void Note(const Walked& walked);
  void ForgetKey();

  std::string root_;
  Walked rootFolder_;
  bool rooted_ = false;
  // The last key walked to, so that the check of where the report lies,
  // the load, the check that the store can be written and the save of one
  // run walk to it once: its path, its folder and, once asked for, a
  // descriptor that may write there.
  std::string keyPath_;
  Walked keyFolder_;
  bool keyed_ = false;
  int keyForWriting_ = -1;
  std::vector<Identity> places_;
  std::function<void(WriteStep)> observer_;
};

// The system's store (SystemRegistry), as the POSIX store it is.
PosixRegistry& SystemPosixRegistry();

// SERIALNO_REGISTRY_ROOT when set and not empty, else /var/lib/serialno/registry.
std::string PosixRegistryRoot();

// The store's layout under its root, spelled here only.
// The root key's folder, in the root folder.
inline constexpr char kHiveFolderName[] = "HKEY_LOCAL_MACHINE";
// The machine lock's file, in the root folder: a name no key can have.
inline constexpr char kLockFileName[] = ".lock";
std::string StoreLockFile(const std::string& root);

// The walk to the store's root folder `root` (relative to the working
// folder's path, which is walked too), by the store's rules.
Result<Walked> WalkToStoreRoot(const std::string& root, Missing missing);
