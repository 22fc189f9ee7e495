#pragma once

#include <string>
#include <utility>

#include "platform/Status.h"

// What asking for the lock came to: held; busy, another run held it all the
// wait; or, with the system's reason, that it cannot be had at all (no
// right to take it, something else in its place).
class LockAnswer {
 public:
  LockAnswer() = default;  // held
  static LockAnswer Held() { return LockAnswer(); }
  static LockAnswer Busy() {
    LockAnswer busy;
    busy.busy_ = true;
    return busy;
  }
  // `failure` is not Ok.
  LockAnswer(Status failure) : failure_(std::move(failure)) {}

  bool held() const { return !busy_ && failure_.ok(); }
  bool busy() const { return busy_; }
  // Why it cannot be had; Ok when it was held or busy.
  const Status& failure() const { return failure_; }

 private:
  bool busy_ = false;
  Status failure_;
};

// One lock for the whole machine around a run's load and save, so that runs
// started together agree on one serial number: the second waits, then loads
// what the first stored. Only those who may write the store can hold it, and
// a run writes the store only while it holds it. Abstract so that tests can
// refuse it.
class MachineLock {
 public:
  virtual ~MachineLock() = default;
  // Waits at most `milliseconds`.
  virtual LockAnswer Acquire(int milliseconds) = 0;
  virtual void Release() = 0;
  // The lock as messages name it: "the lock /var/lib/serialno/registry/.lock".
  virtual std::string Name() const = 0;
};

// The platform's lock (one implementation file per platform).
MachineLock& SystemMachineLock();

// Holds the lock, if it can be had, for one scope.
class MachineLockHold {
 public:
  MachineLockHold(MachineLock& lock, int milliseconds)
      : lock_(lock), answer_(lock.Acquire(milliseconds)) {}
  ~MachineLockHold() {
    if (Held()) lock_.Release();
  }
  MachineLockHold(const MachineLockHold&) = delete;
  MachineLockHold& operator=(const MachineLockHold&) = delete;

  bool Held() const { return answer_.held(); }
  const LockAnswer& Answer() const { return answer_; }

 private:
  MachineLock& lock_;
  LockAnswer answer_;
};
