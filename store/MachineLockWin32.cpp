// A named mutex in the global namespace, shared by every session's runs.
#include <windows.h>

#include "store/MachineLock.h"

namespace {

class Win32MachineLock : public MachineLock {
 public:
  bool Acquire(int milliseconds) override {
    mutex_ = CreateMutexA(nullptr, FALSE, "Global\\serialno-KIRV-EncodedSerialNumber");
    if (mutex_ == nullptr) return false;
    const DWORD waited = WaitForSingleObject(mutex_, static_cast<DWORD>(milliseconds));
    // An abandoned mutex is ours too: its holder died, and the store's write
    // leaves the old value or the new one.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return true;
    CloseHandle(mutex_);
    mutex_ = nullptr;
    return false;
  }

  void Release() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }

 private:
  HANDLE mutex_ = nullptr;
};

}  // namespace

MachineLock& SystemMachineLock() {
  static Win32MachineLock lock;
  return lock;
}
