/*
 * Makes and removes the folders that tests work in, and reads, writes and lists files there in one
 * call each.
 */
#include "tests/support/TempFolder.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

TempFolder::TempFolder() {
  std::random_device noise;
  const auto base = std::filesystem::temp_directory_path();
  // create_directory returns false for a name already taken, so another number is drawn; other
  // failures throw.
  do {
    path_ = base / ("serialno-test-" + std::to_string(noise()));
  } while (!std::filesystem::create_directory(path_));
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // A test may have taken rights away from the folder, and remove_all needs them to empty it.
  std::filesystem::permissions(path_, std::filesystem::perms::all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileBytes(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> EntriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}
