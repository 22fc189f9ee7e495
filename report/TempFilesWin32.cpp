#include "report/TempFilesWin32.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <ntsecapi.h>

#include <optional>
#include <string>

#include "report/ReportPlaceWin32.h"
#include "platform/SystemErrorWin32.h"
#include "platform/TempFileName.h"
#include "platform/TokenWin32.h"
#include "platform/WideTextWin32.h"

namespace {

// The identities this run's files are made with: its user, and the owner a
// new object takes (an administrator's files belong to Administrators).
struct RunIdentity {
  std::string user;
  std::string owner;
};

// The SID the token holds of `which`, as bytes; none when it cannot be
// told, which matches no file's owner.
std::string SidBytes(TOKEN_INFORMATION_CLASS which) {
  Result<std::vector<BYTE>> token = ThisProcessToken(which);
  if (!token.ok()) return {};
  std::vector<BYTE> held = token.value();
  const PSID sid = SidIn(held);
  return IsValidSid(sid) ? std::string(static_cast<const char*>(sid), GetLengthSid(sid))
                         : std::string();
}

RunIdentity ThisRunsIdentity() { return {SidBytes(TokenUser), SidBytes(TokenOwner)}; }

// Whether the process `pid` has ended (or never was): its files are stale.
bool ProcessIsGone(unsigned long pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// Deletes the entry `name` of `folder` if it is a file (never a folder) that
// this run's user owns: another user's files are not this run's to remove.
// The file checked is the one deleted, through the same handle, and only
// when that handle is open on the entry itself: a link there (which Wine
// shows as the file it leads to, owned as all files are) leads to someone
// else's file elsewhere.
void RemoveIfOurs(const std::wstring& folder, const std::wstring& name,
                  const RunIdentity& identity) {
  const std::wstring path = folder + L"\\" + name;
  HANDLE file = CreateFileW(
      path.c_str(), DELETE | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      IsEntryOfFolder(file, folder, name) &&
      GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &security) == ERROR_SUCCESS &&
      owner != nullptr) {
    const std::string sid(static_cast<const char*>(owner), GetLengthSid(owner));
    if (sid == identity.user || sid == identity.owner) {
      FILE_DISPOSITION_INFO gone{TRUE};
      SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
    }
  }
  if (security != nullptr) LocalFree(security);
  CloseHandle(file);
}

// A number no one can guess, for a temporary name after the first was taken.
unsigned long UnguessableNumber() {
  unsigned long number = 0;
  if (!RtlGenRandom(&number, sizeof number)) number = GetTickCount() ^ GetCurrentThreadId();
  return number & 0xFFFFFFFFul;
}

// How many names a new temporary file may try: each one after the first is
// drawn at random, so that only chance can have them all taken.
constexpr int kTempNameAttempts = 16;

}  // namespace

// Removes from `folder` temporary files that killed runs of this user left
// there. A file whose maker still lives is being written right now and
// stays.
void RemoveStaleTempFiles(const std::wstring& folder) {
  std::wstring prefix;
  if (!Utf8ToWide(std::string(kTempFilePrefix), prefix)) return;
  std::optional<RunIdentity> identity;  // asked for only when a file may go
  int looked = 0;
  int removals = 0;
  const auto withinBounds = [&] {
    return looked < kStaleNamesLooked && removals < kStaleFilesRemoved;
  };
  WIN32_FIND_DATAW found{};
  HANDLE listing = FindFirstFileExW((folder + L"\\" + prefix + L"*").c_str(), FindExInfoBasic,
                                    &found, FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    std::string entry;
    unsigned long pid = 0;
    if (WideToUtf8(found.cFileName, entry) && TempFileOwner(entry, pid)) {
      ++looked;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ProcessIsGone(pid)) {
        if (!identity) identity = ThisRunsIdentity();
        RemoveIfOurs(folder, found.cFileName, *identity);
        ++removals;
      }
    }
  } while (withinBounds() && FindNextFileW(listing, &found));
  FindClose(listing);
}

// Makes a new file in `folder` under a temporary name no one else holds:
// a name that is taken, by a file or a folder, only leads to another.
Result<HANDLE> MakeTempFile(const std::wstring& folder) {
  const unsigned long pid = GetCurrentProcessId();
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::wstring name;
    Utf8ToWide(attempt == 0 ? TempFileName(pid)
                            : std::string(kTempFilePrefix) + std::to_string(pid) + "-" +
                                  std::to_string(UnguessableNumber()),
               name);
    const std::wstring temp = folder + L"\\" + name;
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = GetLastError();
    // Some systems answer a folder at the name with "access denied".
    const bool taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                       (error == ERROR_ACCESS_DENIED &&
                        GetFileAttributesW(temp.c_str()) != INVALID_FILE_ATTRIBUTES);
    if (!taken) {
      return error != ERROR_SUCCESS ? FromWin32Error(error)
                                    : Status::Of(Status::Kind::Failed, "the write failed");
    }
  }
  return FromWin32Error(ERROR_FILE_EXISTS);
}

bool TakesNoNewFile(const Status& failure) {
  const int error = failure.code();
  return error == ERROR_ACCESS_DENIED || error == ERROR_DISK_FULL ||
         error == ERROR_HANDLE_DISK_FULL || error == ERROR_WRITE_PROTECT;
}
