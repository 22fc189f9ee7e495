// A named mutex in the global namespace, shared by every session's runs. It
// is made owned by the Administrators and open only to SYSTEM and
// Administrators; one found with another owner (or an object of another kind
// under its name) was put there by someone else and is a lock that cannot be
// had. Only runs that may write the store ask for it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/SystemErrorWin32.h"
#include "platform/TokenWin32.h"
#include "store/MachineLock.h"

namespace {

constexpr wchar_t kName[] = L"Global\\serialno-KIRV-EncodedSerialNumber";
constexpr wchar_t kAdministrators[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// The account this run acts as, or nothing when it cannot be told.
PSID SidOf(std::vector<BYTE>& user) { return user.empty() ? nullptr : SidIn(user); }

// Only SYSTEM, the Administrators, or this run's own account (one that was
// delegated the key without being an administrator) may have made the lock.
bool OwnedByWriter(HANDLE object, PSID self) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = IsTrustedAccount(owner, self);
  LocalFree(descriptor);
  return trusted;
}

// The mutex with the given security, or why none is had.
Result<HANDLE> CreateWithSecurity(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return FromWin32Error(GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE mutex = CreateMutexW(&attributes, FALSE, kName);
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (mutex == nullptr) return FromWin32Error(error);
  return mutex;
}

// The mutex, or why none can be had.
Result<HANDLE> CreateLockMutex() {
  const Result<std::vector<BYTE>> token = ThisProcessToken(TokenUser);
  std::vector<BYTE> user = token.ok() ? token.value() : std::vector<BYTE>{};
  Result<HANDLE> mutex = CreateWithSecurity(kAdministrators);
  // Only an administrator may make the Administrators its owner. An account
  // that may write the store without being one makes its own, open to it,
  // SYSTEM and the Administrators.
  if (!mutex.ok() && mutex.status().code() == ERROR_INVALID_OWNER && SidOf(user) != nullptr) {
    LPWSTR self = nullptr;
    if (ConvertSidToStringSidW(SidOf(user), &self)) {
      mutex =
          CreateWithSecurity(std::wstring(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;") + self + L")");
      LocalFree(self);
    } else {
      mutex = FromWin32Error(GetLastError());
    }
  }
  if (!mutex.ok()) {
    // Events, semaphores, timers, jobs and file mappings share the mutexes'
    // names, and Windows tells one of them there only as a bad handle.
    if (mutex.status().code() == ERROR_INVALID_HANDLE) {
      return Status::Of(Status::Kind::Failed,
                        "its name is held by an object of another kind than a mutex");
    }
    return mutex.status();
  }
  if (!OwnedByWriter(mutex.value(), SidOf(user))) {
    CloseHandle(mutex.value());
    return Status::Of(Status::Kind::Failed, "its name is held by an object of another owner");
  }
  return mutex;
}

class Win32MachineLock : public MachineLock {
 public:
  LockAnswer Acquire(int milliseconds) override {
    const Result<HANDLE> made = CreateLockMutex();
    mutex_ = made.ok() ? made.value() : nullptr;
    if (!made.ok()) return made.status();
    const DWORD waited = WaitForSingleObject(mutex_, static_cast<DWORD>(milliseconds));
    // An abandoned mutex is ours too: its holder died, and the registry's
    // write leaves the old value or the new one.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return LockAnswer::Held();
    const LockAnswer answer =
        waited == WAIT_TIMEOUT ? LockAnswer::Busy() : LockAnswer(FromWin32Error(GetLastError()));
    CloseHandle(mutex_);
    mutex_ = nullptr;
    return answer;
  }

  void Release() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }

  std::string Name() const override { return "the lock Global\\serialno-KIRV-EncodedSerialNumber"; }

 private:
  HANDLE mutex_ = nullptr;
};

}  // namespace

MachineLock& SystemMachineLock() {
  static Win32MachineLock lock;
  return lock;
}
