#include "tests/support/Fakes.h"

#include <algorithm>
#include <cstring>

bool FakeRegistry::Called(const std::string& call) {
  calls.push_back(call);
  return failing.count(call) == 0;
}

bool FakeRegistry::OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) {
  if (!Called("OpenKey") || refusedReadAccess.count(access) || keys.count(path) == 0) return false;
  key = next_++;
  open_[key] = path;
  ++openKeys;
  return true;
}

bool FakeRegistry::CreateKey(const std::string& path, KeyHandle& key) {
  if (!Called("CreateKey")) return false;
  keys[path];
  key = next_++;
  open_[key] = path;
  ++openKeys;
  return true;
}

bool FakeRegistry::QueryValueInfo(KeyHandle key, const std::string& name, ValueType& type,
                                  std::uint32_t& size) {
  if (!Called("QueryValueInfo")) return false;
  auto& values = keys[open_.at(key)];
  auto found = values.find(name);
  if (found == values.end()) return false;
  type = found->second.type;
  size = static_cast<std::uint32_t>(found->second.data.size());
  return true;
}

bool FakeRegistry::QueryValueData(KeyHandle key, const std::string& name, ValueType& type,
                                  char* data, std::uint32_t& size) {
  if (!Called("QueryValueData")) return false;
  auto& values = keys[open_.at(key)];
  auto found = values.find(name);
  if (found == values.end() || found->second.data.size() > size) return false;
  type = found->second.type;
  size = static_cast<std::uint32_t>(found->second.data.size());
  std::copy(found->second.data.begin(), found->second.data.end(), data);
  return true;
}

bool FakeRegistry::SetValue(KeyHandle key, const std::string& name, ValueType type,
                            const char* data, std::uint32_t size) {
  if (!Called("SetValue")) return false;
  keys[open_.at(key)][name] = {type, std::string(data, size)};
  return true;
}

void FakeRegistry::CloseKey(KeyHandle key) {
  calls.push_back("CloseKey");
  open_.erase(key);
  --openKeys;
}
