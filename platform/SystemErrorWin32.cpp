/*
 * Turns Win32 error codes into readable text and Status values. LastWin32Failure reads the calling
 * thread's last error and hands it to FromWin32Error, which chooses the kind and takes the wording
 * from SystemErrorText.
 */
#include "platform/SystemErrorWin32.h"

#include <windows.h>

#include "platform/WideTextWin32.h"

std::string SystemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address through this
  // argument, hence the cast; IGNORE_INSERTS leaves marks such as %1 as they are, since no
  // arguments are passed to fill them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring wide = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  LocalFree(buffer);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
    wide.pop_back();
  }
  std::string text;
  if (wide.empty() || !WideToUtf8(wide, text)) return "error " + std::to_string(code);
  return text;
}

Status FromWin32Error(unsigned long code, Win32Call call) {
  if (code == ERROR_SUCCESS) return Status::Ok();
  // ERROR_PATH_NOT_FOUND is Absent for KeyLookUp but Failed for ValueLookUp.
  const bool absent = (call != Win32Call::Other && code == ERROR_FILE_NOT_FOUND) ||
                      (call == Win32Call::KeyLookUp && code == ERROR_PATH_NOT_FOUND);
  return Status::Of(absent ? Status::Kind::Absent : Status::Kind::Failed, SystemErrorText(code),
                    static_cast<int>(code));
}

Status LastWin32Failure(const std::string& unexplained) {
  const DWORD code = GetLastError();
  return code != ERROR_SUCCESS ? FromWin32Error(code)
                               : Status::Of(Status::Kind::Failed, unexplained);
}
