#include "platform/TokenWin32.h"

#include "platform/SystemErrorWin32.h"

Result<std::vector<BYTE>> ThisProcessToken(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return LastWin32Failure("the process's token cannot be opened");
  }
  DWORD size = 0;
  GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<BYTE> held(size);
  const bool got = size >= sizeof(PSID) &&
                   GetTokenInformation(token, which, held.data(), size, &size);
  // Built before CloseHandle, which could replace the last error that the failure is read from.
  const Status failure = got ? Status::Ok() : LastWin32Failure("the token holds nothing");
  CloseHandle(token);
  if (!got) return failure;
  return held;
}

bool IsTrustedAccount(PSID sid, PSID self) {
  return IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         (self != nullptr && EqualSid(sid, self));
}
