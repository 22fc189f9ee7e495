#pragma once

// One lock for the whole machine around a run's load and save, so that runs
// started together agree on one serial number: the second waits, then loads
// what the first stored. Only those who may write the store can hold it, and
// a run writes the store only while it holds it. Abstract so that tests can
// refuse it.
class MachineLock {
 public:
  virtual ~MachineLock() = default;
  // Waits at most `milliseconds`; false when the lock cannot be had (no right
  // to take it, someone else's object in its place, or the wait ran out).
  virtual bool Acquire(int milliseconds) = 0;
  virtual void Release() = 0;
};

// The platform's lock (one implementation file per platform).
MachineLock& SystemMachineLock();

// Holds the lock, if it can be had, for one scope.
class MachineLockHold {
 public:
  MachineLockHold(MachineLock& lock, int milliseconds)
      : lock_(lock), held_(lock.Acquire(milliseconds)) {}
  ~MachineLockHold() {
    if (held_) lock_.Release();
  }
  MachineLockHold(const MachineLockHold&) = delete;
  MachineLockHold& operator=(const MachineLockHold&) = delete;

  bool Held() const { return held_; }

 private:
  MachineLock& lock_;
  bool held_;
};
