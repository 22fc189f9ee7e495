#pragma once

#include <string>

#include "platform/Status.h"

// One lock for the whole machine around a run's load and save, so that runs
// started together agree on one serial number: the second waits, then loads
// what the first stored. Only those who may write the store can hold it, and
// a run writes the store only while it holds it. Abstract so that tests can
// refuse it.
class MachineLock {
 public:
  virtual ~MachineLock() = default;
  // Waits at most `milliseconds`. Busy when another run held it all that
  // time; Failed, with the system's reason, when it cannot be had at all (no
  // right to take it, something else in its place).
  virtual Status Acquire(int milliseconds) = 0;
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
      : lock_(lock), status_(lock.Acquire(milliseconds)) {}
  ~MachineLockHold() {
    if (Held()) lock_.Release();
  }
  MachineLockHold(const MachineLockHold&) = delete;
  MachineLockHold& operator=(const MachineLockHold&) = delete;

  bool Held() const { return status_.ok(); }
  const Status& Result() const { return status_; }

 private:
  MachineLock& lock_;
  Status status_;
};
