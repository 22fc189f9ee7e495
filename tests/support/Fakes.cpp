#include "tests/support/Fakes.h"

Status FakeRegistry::Called(const std::string& call) {
  calls.push_back(call);
  const auto found = failing.find(call);
  return found == failing.end() ? Status::Ok() : found->second;
}

Status FakeRegistry::OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) {
  Status result = Called("OpenKey");
  if (!result.ok()) return result;
  if (refusedReadAccess.count(access)) return Failure();
  if (keys.count(path) == 0) return Status::Of(Status::Kind::Absent);
  key = next_++;
  open_[key] = path;
  ++openKeys;
  return result;
}

Result<KeyLife> FakeRegistry::CreateKey(const std::string& path, KeyHandle& key) {
  if (onCreateKey) onCreateKey();
  Status result = Called("CreateKey");
  if (!result.ok()) return result;
  const bool existed = keys.count(path) != 0;
  keys[path];
  key = next_++;
  open_[key] = path;
  ++openKeys;
  return existed && volatileKeys ? KeyLife::Volatile : KeyLife::Lasting;
}

Status FakeRegistry::ReadValue(KeyHandle key, const std::string& name, std::uint32_t limit,
                               ValueType& type, std::string& data) {
  Status result = Called("ReadValue");
  if (!result.ok()) return result;
  auto& values = keys[open_.at(key)];
  auto found = values.find(name);
  if (found == values.end()) return Status::Of(Status::Kind::Absent);
  // The type is set even when the data is over the limit, while `data` stays untouched; a size
  // equal to the limit is accepted.
  type = found->second.type;
  if (found->second.data.size() > limit) return Status::Of(Status::Kind::TooLarge);
  data = found->second.data;
  return result;
}

Status FakeRegistry::SetValue(KeyHandle key, const std::string& name, ValueType type,
                              const std::string& data) {
  // Runs before the call is recorded, so a throw leaves neither a record nor a change.
  if (onSetValue) onSetValue();
  Status result = Called("SetValue");
  if (!result.ok()) return result;
  keys[open_.at(key)][name] = {type, data};
  return result;
}

Status FakeRegistry::FlushKey(KeyHandle) { return Called("FlushKey"); }

void FakeRegistry::CloseKey(KeyHandle key) {
  calls.push_back("CloseKey");
  open_.erase(key);
  --openKeys;
}
