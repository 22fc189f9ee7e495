#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "serial/Clock.h"
#include "serial/GuidServices.h"
#include "store/MachineLock.h"
#include "store/Registry.h"

// The system's GUID services with switches that make each one fail.
class SwitchableGuidServices : public GuidServices {
 public:
  bool failCreate = false;
  bool failToText = false;
  bool failToGuid = false;

  HResult CreateGuid(GUID& guid) override {
    return failCreate ? kFailed : SystemGuidServices().CreateGuid(guid);
  }
  HResult GuidToText(const GUID& guid, std::string& text) override {
    return failToText ? kFailed : SystemGuidServices().GuidToText(guid, text);
  }
  HResult TextToGuid(const std::string& text, GUID& guid) override {
    return failToGuid ? kFailed : SystemGuidServices().TextToGuid(text, guid);
  }
};

class FixedClock : public Clock {
 public:
  explicit FixedClock(TimeOfDay now) : now_(now) {}
  TimeOfDay UtcTimeOfDay() override { return now_; }

 private:
  TimeOfDay now_;
};

// Records "Acquire" and "Release" into a shared list of calls.
class FakeMachineLock : public MachineLock {
 public:
  explicit FakeMachineLock(std::vector<std::string>& calls) : calls_(calls) {}
  LockAnswer answer;                // what Acquire gives back
  std::function<void()> onAcquire;  // what another run does while this one waits
  LockAnswer Acquire(int) override {
    calls_.push_back(answer.held() ? "Acquire" : "Acquire refused");
    if (onAcquire) onAcquire();
    return answer;
  }
  void Release() override { calls_.push_back("Release"); }
  std::string Name() const override { return "the test's lock"; }

 private:
  std::vector<std::string>& calls_;
};

// An in-memory HKEY_LOCAL_MACHINE that records every call by name and fails
// the calls named in `failing` (for example "SetValue") with the Status given
// there, or a read-only open with a given access.
class FakeRegistry : public Registry {
 public:
  struct Value {
    ValueType type;
    std::string data;
  };

  std::map<std::string, std::map<std::string, Value>> keys;  // path -> values
  std::map<std::string, Status> failing;
  std::set<ReadAccess> refusedReadAccess;
  std::vector<std::string> calls;
  int openKeys = 0;
  // The keys that exist live in memory only: CreateKey of one and
  // CheckLasting tell so.
  bool volatileKeys = false;
  // What happens inside a call before it does anything (for example a throw).
  std::function<void()> onCreateKey;
  std::function<void()> onSetValue;
  // Where earlier versions kept the value, and how messages name it.
  FakeRegistry* earlier = nullptr;
  std::string placeName;

  Status OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) override;
  Result<KeyLife> CreateKey(const std::string& path, KeyHandle& key) override;
  Status ReadValue(KeyHandle key, const std::string& name, std::uint32_t limit, ValueType& type,
                   std::string& data) override;
  Status SetValue(KeyHandle key, const std::string& name, ValueType type,
                  const std::string& data) override;
  Status FlushKey(KeyHandle key) override;
  void CloseKey(KeyHandle key) override;
  KeyLife CheckLasting(KeyHandle) override {
    calls.push_back("CheckLasting");
    return volatileKeys ? KeyLife::Volatile : KeyLife::Lasting;
  }
  Registry* EarlierPlace() override { return earlier; }
  std::string PlaceName() const override { return placeName; }

 private:
  // Records the call; Ok unless it is one of `failing`.
  Status Called(const std::string& call);
  std::map<KeyHandle, std::string> open_;
  KeyHandle next_ = 1;
};

// A failure of the given kind with a reason, as a platform gives it.
inline Status Failure(Status::Kind kind = Status::Kind::Failed) {
  return Status::Of(kind, "reason given by the system");
}
