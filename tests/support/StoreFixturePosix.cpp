/*
 * Prepares and inspects a file-based store in a folder of its own under the system's temporary
 * folder. A value is one file: a line naming its type, then the raw bytes. The constructor makes
 * an empty root, whose path Environment hands to the program under test, and the destructor
 * removes it.
 */
#include <unistd.h>

#include <filesystem>

#include "tests/support/StoreFixture.h"
#include "tests/support/StoreLayoutPosix.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Written out here rather than taken from the store, so that a fault in the
// store's own table shows.
const std::pair<ValueType, std::string> kTypeLines[] = {
    {ValueType::String, "REG_SZ"},
    {ValueType::ExpandString, "REG_EXPAND_SZ"},
    {ValueType::Binary, "REG_BINARY"},
    {ValueType::Dword, "REG_DWORD"},
    {ValueType::MultiString, "REG_MULTI_SZ"},
};

std::string TypeLineOf(ValueType type) {
  for (const auto& [known, line] : kTypeLines) {
    if (known == type) return line + "\n";
  }
  return "";  // a file without a type line
}

}  // namespace

StoreFixture::StoreFixture() {
  // The process id and the object's address keep fixtures alive at the same time apart, in one
  // process or several. A folder left under the same name is removed first.
  root_ = (fs::temp_directory_path() / ("serialno-store-" + std::to_string(getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this))))
              .string();
  fs::remove_all(root_);
  fs::create_directories(root_);
  // Lets other users enter and read the root whatever the umask, but not write to it.
  fs::permissions(root_, fs::perms(0755));
}

StoreFixture::~StoreFixture() {
  // With an error code, remove_all reports failure without throwing from the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void StoreFixture::PutValue(ValueType type, const std::string& bytes) {
  fs::create_directories(KeyFolderIn(root_));
  WriteFileBytes(ValueFileIn(root_), TypeLineOf(type) + bytes);
}

bool StoreFixture::GetValue(ValueType& type, std::string& bytes) const {
  const std::string path = ValueFileIn(root_);
  if (!fs::is_regular_file(path)) return false;
  const std::string file = ReadFileBytes(path);
  // Without a known type line the type stays Unknown and the whole file is returned as the bytes.
  type = ValueType::Unknown;
  bytes = file;
  const std::size_t end = file.find('\n');
  for (const auto& [known, line] : kTypeLines) {
    // The text before the first newline must equal the type name exactly. For "REG_SZ", a newline
    // and "{A", end is 6 and the bytes are "{A".
    if (end != std::string::npos && file.compare(0, end, line) == 0) {
      type = known;
      bytes = file.substr(end + 1);
    }
  }
  return true;
}

bool StoreFixture::KeyExists() const { return fs::is_directory(KeyFolderIn(root_)); }

std::vector<std::pair<std::string, std::string>> StoreFixture::Environment() const {
  return {{"SERIALNO_REGISTRY_ROOT", root_}};
}
