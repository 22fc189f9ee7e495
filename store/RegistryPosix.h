#pragma once

#include <functional>
#include <optional>
#include <string>

#include "store/Registry.h"

// HKEY_LOCAL_MACHINE emulated as a folder tree: <root>/HKEY_LOCAL_MACHINE/
// holds one folder per key element and one file per value (see ValueFile.h).
// The folder's permissions stand for the key's access rights.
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

  // Called at each step of every SetValue: the seam for crash tests.
  void OnWriteStep(std::function<void(WriteStep)> observer) { observer_ = std::move(observer); }

  RegResult OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) override;
  RegResult CreateKey(const std::string& path, KeyHandle& key) override;
  RegResult QueryValueInfo(KeyHandle key, const std::string& name, ValueType& type,
                           std::uint32_t& size) override;
  RegResult QueryValueData(KeyHandle key, const std::string& name, ValueType& type, char* data,
                           std::uint32_t& size) override;
  RegResult SetValue(KeyHandle key, const std::string& name, ValueType type, const char* data,
                     std::uint32_t size) override;
  RegResult FlushKey(KeyHandle key) override;
  void CloseKey(KeyHandle key) override;

 private:
  bool KeyFolder(const std::string& path, std::string& folder) const;
  void Reached(WriteStep step) const {
    if (observer_) observer_(step);
  }

  // The data of the value whose size was last queried, for the data query.
  struct LastRead {
    KeyHandle Key;
    std::string Name;
    ValueType Type;
    std::string Data;
  };

  std::string root_;
  std::function<void(WriteStep)> observer_;
  std::optional<LastRead> lastRead_;
};

// The machine lock's file in the root folder; a name no key can have.
inline constexpr char kLockFileName[] = ".lock";

// SERIALNO_REGISTRY_ROOT when set and not empty, else /var/lib/serialno/registry.
std::string PosixRegistryRoot();

// Makes `path` and its missing parents, each new one exactly 0755 whatever the
// umask, since every reader of the store must get in, and each flushed into
// its parent before the next is made. Sets errno when it fails.
bool MakeStoreFolders(const std::string& path);
