#include "store/RegistryKey.h"

#include <cstring>

#include "serial/Exceptions.h"

namespace {

// Drops one leading backslash at most: "\SOFTWARE\MICROSOFT\KIRV" becomes
// "SOFTWARE\MICROSOFT\KIRV".
std::string RelativeToRoot(const std::string& path) {
  return !path.empty() && path[0] == '\\' ? path.substr(1) : path;
}

}  // namespace

std::string FailedToGetData(const std::string& name) {
  return "Failed to get data for '" + name + "'";
}

RegistryKey::~RegistryKey() { Close(); }

void RegistryKey::Close() {
  // The flag keeps a second close, or one after a failed open, from reaching CloseKey.
  if (open_) registry_.CloseKey(key_);
  open_ = false;
}

Status RegistryKey::OpenKeyReadOnly(const std::string& path) {
  Close();
  path_ = RelativeToRoot(path);
  Status status;
  for (ReadAccess access :
       {ReadAccess::Read, ReadAccess::ReadControlEnumerateAndQuery, ReadAccess::QueryValue}) {
    status = registry_.OpenKey(path_, access, key_);
    open_ = status.ok();
    // An absent key stays absent whatever is asked of it.
    if (status.ok() || status.kind() == Status::Kind::Absent) break;
  }
  return status;
}

Status RegistryKey::OpenKeyForWriting(const std::string& path) {
  Close();
  path_ = RelativeToRoot(path);
  const Result<KeyLife> created = registry_.CreateKey(path_, key_);
  open_ = created.ok();
  if (!created.ok()) {
    return Status::Of(Status::Kind::Failed,
                      created.status().Describe("cannot create key " + Shown()));
  }
  // Someone else's key, kept as it is: a number set under it would be gone
  // at the next restart.
  if (created.value() == KeyLife::Volatile) {
    Close();
    return Status::Of(Status::Kind::Failed, NotLasting());
  }
  return Status::Ok();
}

std::string RegistryKey::Shown() const {
  const std::string place = registry_.PlaceName();
  return place.empty() ? path_ : path_ + " in " + place;
}

KeyLife RegistryKey::CheckLasting() { return registry_.CheckLasting(key_); }

std::string RegistryKey::NotLasting() const {
  return "key " + Shown() +
         " is volatile: a serial number stored under it would not survive a restart";
}

std::string RegistryKey::OpenFailure(const Status& status) const {
  return status.Describe("cannot open key " + Shown());
}

std::string RegistryKey::ReadString(const std::string& name) {
  ValueType type = ValueType::None;
  std::string data;
  const Status status = registry_.ReadValue(key_, name, kMaxValueBytes, type, data);
  switch (status.kind()) {
    case Status::Kind::Ok:
      break;
    case Status::Kind::Absent:
      return {};
    case Status::Kind::TooLarge:
      // Larger than any stored text: a bad value, whatever its type.
      throw ERegistryException("Invalid data size for '" + name + "'");
    // The content stays unknown here, so a separate exception type lets the load answer Failed
    // rather than Invalid, and no new number replaces it.
    default:
      throw ERegistryReadError(FailedToGetData(name),
                               status.Describe("cannot read value " + name + " of key " + Shown()));
  }
  // Tested before the type, so an empty Dword reads as empty text instead of raising.
  if (data.empty()) return {};
  if (type != ValueType::String && type != ValueType::ExpandString) {
    throw ERegistryException("Invalid data type for '" + name + "'");
  }
  // Never past the bytes read, whether or not a NUL ends them.
  return std::string(data.data(), strnlen(data.data(), data.size()));
}

void RegistryKey::WriteString(const std::string& name, const std::string& text) {
  // A value that is set but not yet on disk could be lost with the machine's
  // power, and the next run would make another number.
  std::string what = "cannot set value " + name + " of key " + Shown();
  Status status = registry_.SetValue(key_, name, ValueType::String, text + '\0');
  if (status.ok()) {
    // Renamed before the flush, so that the exception's detail names the step that failed.
    what = "cannot flush key " + Shown();
    status = registry_.FlushKey(key_);
  }
  if (!status.ok()) {
    throw ERegistryException("Failed to set data for '" + name + "'", status.Describe(what));
  }
}
