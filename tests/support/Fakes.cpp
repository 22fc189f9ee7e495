#include "tests/support/Fakes.h"

#include <algorithm>
#include <cstring>

RegResult FakeRegistry::Called(const std::string& call) {
  calls.push_back(call);
  const auto found = failing.find(call);
  return found == failing.end() ? RegResult::Ok : found->second;
}

RegResult FakeRegistry::OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) {
  const RegResult result = Called("OpenKey");
  if (result != RegResult::Ok) return result;
  if (refusedReadAccess.count(access)) return RegResult::Failed;
  if (keys.count(path) == 0) return RegResult::NotFound;
  key = next_++;
  open_[key] = path;
  ++openKeys;
  return RegResult::Ok;
}

RegResult FakeRegistry::CreateKey(const std::string& path, KeyHandle& key) {
  const RegResult result = Called("CreateKey");
  if (result != RegResult::Ok) return result;
  keys[path];
  key = next_++;
  open_[key] = path;
  ++openKeys;
  return RegResult::Ok;
}

RegResult FakeRegistry::QueryValueInfo(KeyHandle key, const std::string& name, ValueType& type,
                                       std::uint32_t& size) {
  const RegResult result = Called("QueryValueInfo");
  if (result != RegResult::Ok) return result;
  auto& values = keys[open_.at(key)];
  auto found = values.find(name);
  if (found == values.end()) return RegResult::NotFound;
  type = found->second.type;
  size = static_cast<std::uint32_t>(found->second.data.size());
  return RegResult::Ok;
}

RegResult FakeRegistry::QueryValueData(KeyHandle key, const std::string& name, ValueType& type,
                                       char* data, std::uint32_t& size) {
  const RegResult result = Called("QueryValueData");
  if (result != RegResult::Ok) return result;
  auto& values = keys[open_.at(key)];
  auto found = values.find(name);
  if (found == values.end()) return RegResult::NotFound;
  if (found->second.data.size() > size) return RegResult::Failed;
  type = found->second.type;
  size = static_cast<std::uint32_t>(found->second.data.size());
  std::copy(found->second.data.begin(), found->second.data.end(), data);
  return RegResult::Ok;
}

RegResult FakeRegistry::SetValue(KeyHandle key, const std::string& name, ValueType type,
                                 const char* data, std::uint32_t size) {
  const RegResult result = Called("SetValue");
  if (result != RegResult::Ok) return result;
  keys[open_.at(key)][name] = {type, std::string(data, size)};
  return RegResult::Ok;
}

RegResult FakeRegistry::FlushKey(KeyHandle) { return Called("FlushKey"); }

void FakeRegistry::CloseKey(KeyHandle key) {
  calls.push_back("CloseKey");
  open_.erase(key);
  --openKeys;
}
