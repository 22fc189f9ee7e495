#include "store/RegistryKey.h"

#include <cstring>
#include <vector>

#include "serial/Exceptions.h"

namespace {

std::string RelativeToRoot(const std::string& path) {
  return !path.empty() && path[0] == '\\' ? path.substr(1) : path;
}

}  // namespace

RegistryKey::~RegistryKey() { Close(); }

void RegistryKey::Close() {
  if (open_) registry_.CloseKey(key_);
  open_ = false;
}

bool RegistryKey::OpenKeyReadOnly(const std::string& path) {
  Close();
  const std::string relative = RelativeToRoot(path);
  for (ReadAccess access :
       {ReadAccess::Read, ReadAccess::ReadControlEnumerateAndQuery, ReadAccess::QueryValue}) {
    if (registry_.OpenKey(relative, access, key_)) return open_ = true;
  }
  return false;
}

bool RegistryKey::OpenKeyForWriting(const std::string& path) {
  Close();
  return open_ = registry_.CreateKey(RelativeToRoot(path), key_);
}

std::string RegistryKey::ReadString(const std::string& name) {
  ValueType type;
  std::uint32_t size;
  if (!registry_.QueryValueInfo(key_, name, type, size) || size == 0) return {};
  std::vector<char> data(size);
  if (!registry_.QueryValueData(key_, name, type, data.data(), size)) {
    throw ERegistryException("Failed to get data for '" + name + "'");
  }
  if (type != ValueType::String && type != ValueType::ExpandString) {
    throw ERegistryException("Invalid data type for '" + name + "'");
  }
  // Never past the bytes read, whether or not a NUL ends them.
  return std::string(data.data(), strnlen(data.data(), size));
}

void RegistryKey::WriteString(const std::string& name, const std::string& text) {
  if (!registry_.SetValue(key_, name, ValueType::String, text.c_str(),
                          static_cast<std::uint32_t>(text.size() + 1))) {
    throw ERegistryException("Failed to set data for '" + name + "'");
  }
}
