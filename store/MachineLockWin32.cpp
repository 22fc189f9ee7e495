// A named mutex in the global namespace, shared by every session's runs. It
// is made owned by the Administrators and open only to SYSTEM and
// Administrators; one found with another owner (or an object of another kind
// under its name) was put there by someone else and is a lock that cannot be
// had.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "store/MachineLock.h"

namespace {

constexpr wchar_t kName[] = L"Global\\serialno-KIRV-EncodedSerialNumber";
constexpr wchar_t kSecurity[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

bool OwnedBySystemOrAdministrators(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = IsWellKnownSid(owner, WinLocalSystemSid) ||
                       IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  LocalFree(descriptor);
  return trusted;
}

HANDLE CreateLockMutex() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecurity, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Without administrative rights the owner cannot be set, so nothing is made.
  HANDLE mutex = CreateMutexW(&attributes, FALSE, kName);
  LocalFree(descriptor);
  if (mutex != nullptr && !OwnedBySystemOrAdministrators(mutex)) {
    CloseHandle(mutex);
    return nullptr;
  }
  return mutex;
}

class Win32MachineLock : public MachineLock {
 public:
  bool Acquire(int milliseconds) override {
    mutex_ = CreateLockMutex();
    if (mutex_ == nullptr) return false;
    const DWORD waited = WaitForSingleObject(mutex_, static_cast<DWORD>(milliseconds));
    // An abandoned mutex is ours too: its holder died, and the registry's
    // write leaves the old value or the new one.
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
