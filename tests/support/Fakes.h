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
  bool refuse = false;
  std::function<void()> onAcquire;  // what another run does while this one waits
  bool Acquire(int) override {
    calls_.push_back(refuse ? "Acquire refused" : "Acquire");
    if (onAcquire) onAcquire();
    return !refuse;
  }
  void Release() override { calls_.push_back("Release"); }

 private:
  std::vector<std::string>& calls_;
};

// An in-memory HKEY_LOCAL_MACHINE that records every call by name and fails
// the calls named in `failing` (for example "SetValue") with the result given
// there, or a read-only open with a given access.
class FakeRegistry : public Registry {
 public:
  struct Value {
    ValueType type;
    std::string data;
  };

  std::map<std::string, std::map<std::string, Value>> keys;  // path -> values
  std::map<std::string, RegResult> failing;
  std::set<ReadAccess> refusedReadAccess;
  std::vector<std::string> calls;
  int openKeys = 0;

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
  // Records the call; Ok unless it is one of `failing`.
  RegResult Called(const std::string& call);
  std::map<KeyHandle, std::string> open_;
  KeyHandle next_ = 1;
};
