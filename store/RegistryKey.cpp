#include "store/RegistryKey.h"

#include <cstring>
#include <vector>

#include "serial/Exceptions.h"

namespace {

std::string RelativeToRoot(const std::string& path) {
  return !path.empty() && path[0] == '\\' ? path.substr(1) : path;
}

// False when a query found no such value; raises when it could not tell.
bool Found(RegResult result, const std::string& name) {
  if (result == RegResult::Failed) throw ERegistryReadError(FailedToGetData(name));
  return result == RegResult::Ok;
}

}  // namespace

std::string FailedToGetData(const std::string& name) {
  return "Failed to get data for '" + name + "'";
}

RegistryKey::~RegistryKey() { Close(); }

void RegistryKey::Close() {
  if (open_) registry_.CloseKey(key_);
  open_ = false;
}

RegResult RegistryKey::OpenKeyReadOnly(const std::string& path) {
  Close();
  const std::string relative = RelativeToRoot(path);
  RegResult result = RegResult::Failed;
  for (ReadAccess access :
       {ReadAccess::Read, ReadAccess::ReadControlEnumerateAndQuery, ReadAccess::QueryValue}) {
    result = registry_.OpenKey(relative, access, key_);
    if (result == RegResult::Ok) {
      open_ = true;
      return result;
    }
    // An absent key stays absent whatever is asked of it.
    if (result == RegResult::NotFound) return result;
  }
  return result;
}

bool RegistryKey::OpenKeyForWriting(const std::string& path) {
  Close();
  return open_ = registry_.CreateKey(RelativeToRoot(path), key_) == RegResult::Ok;
}

std::string RegistryKey::ReadString(const std::string& name) {
  ValueType type;
  std::uint32_t size;
  if (!Found(registry_.QueryValueInfo(key_, name, type, size), name) || size == 0) return {};
  if (size > kMaxValueBytes) throw ERegistryException("Invalid data size for '" + name + "'");
  std::vector<char> data(size);
  if (!Found(registry_.QueryValueData(key_, name, type, data.data(), size), name)) return {};
  if (type != ValueType::String && type != ValueType::ExpandString) {
    throw ERegistryException("Invalid data type for '" + name + "'");
  }
  // Never past the bytes read, whether or not a NUL ends them.
  return std::string(data.data(), strnlen(data.data(), size));
}

void RegistryKey::WriteString(const std::string& name, const std::string& text) {
  // A value that is set but not yet on disk could be lost with the machine's
  // power, and the next run would make another number.
  if (registry_.SetValue(key_, name, ValueType::String, text.c_str(),
                         static_cast<std::uint32_t>(text.size() + 1)) != RegResult::Ok ||
      registry_.FlushKey(key_) != RegResult::Ok) {
    throw ERegistryException("Failed to set data for '" + name + "'");
  }
}
