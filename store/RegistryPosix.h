#pragma once

#include <functional>
#include <string>

#include "store/Registry.h"
#include "store/StorePathPosix.h"

// HKEY_LOCAL_MACHINE emulated as a folder tree: <root>/HKEY_LOCAL_MACHINE/
// holds one folder per key element and one file per value (see ValueFile.h).
// The folder's permissions stand for the key's access rights; the folders
// are reached only through folders and links of root or of the run's user.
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

 private:
  void Reached(WriteStep step) const {
    if (observer_) observer_(step);
  }

  // The key's folder (O_PATH), walked to as StorePathPosix.h says or, when
  // it was walked to before and is still there, the one found then.
  Status KeyFolder(const std::string& path, MissingFolder missing, int& fd);
  void ForgetKey();

  std::string root_;
  // The last key walked to, so that the load, the check that the store can
  // be written and the save of one run walk to it once: its path, its
  // folder's descriptor and, once asked for, one that may write there.
  std::string keyPath_;
  int keyFolder_ = -1;
  int keyForWriting_ = -1;
  std::function<void(WriteStep)> observer_;
};

// SERIALNO_REGISTRY_ROOT when set and not empty, else /var/lib/serialno/registry.
std::string PosixRegistryRoot();

// The store's layout under its root, spelled here only.
// <root>/HKEY_LOCAL_MACHINE: the root key's folder.
std::string StoreHiveFolder(const std::string& root);
// The folder of a key path ("SOFTWARE\MICROSOFT\KIRV"); false when an
// element could leave its folder or name one of the store's own files.
bool StoreKeyFolder(const std::string& root, const std::string& keyPath, std::string& folder);
// The machine lock's file, in the root folder: a name no key can have.
std::string StoreLockFile(const std::string& root);
