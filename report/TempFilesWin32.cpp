#include "report/TempFilesWin32.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <ntsecapi.h>

#include <optional>
#include <string>

#include "report/ReportPlaceWin32.h"
#include "platform/FolderFilesWin32.h"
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

// The byte a run locks in its temporary file while it lives. Share modes
// hold only among the programs of one system, and under Wine among those of
// one wineserver; a byte-range lock is the host's own, seen by a run under
// any server.
constexpr DWORD kLiveByte = 0;

bool LockLiveByte(HANDLE file) {
  OVERLAPPED at{};
  at.Offset = kLiveByte;
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

// Deletes the entry `name` of `folder` if it is a stale temporary file: a
// file (never a folder) that this run's user owns and that no one holds
// open or locked. Every run holds its own temporary file open, sharing
// nothing, and locks its first byte, from the moment it is made until it is
// renamed or deleted, so one that can be opened here with no sharing and
// locked is no live run's, whatever process ids say (an id reused, or one
// this run may not open), also under another wineserver, which sees no
// share mode of this one's. The file checked is the one deleted, through the
// same handle, and only when that handle is open on the entry itself: a link
// there (which Wine shows as the file it leads to, owned as all files are)
// leads to someone else's file elsewhere. Whether it was deleted.
bool RemoveIfStale(HANDLE folder, const std::wstring& name, const RunIdentity& identity) {
  const Result<HANDLE> opened =
      OpenInFolder(folder, name, GENERIC_READ | DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0,
                   FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  if (!opened.ok()) return false;
  HANDLE file = opened.value();
  BY_HANDLE_FILE_INFORMATION info{};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  bool removed = false;
  if (GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      IsEntryOfFolder(file, folder, name).ok() &&
      GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &security) == ERROR_SUCCESS &&
      owner != nullptr) {
    const std::string sid(static_cast<const char*>(owner), GetLengthSid(owner));
    removed = (sid == identity.user || sid == identity.owner) && LockLiveByte(file) &&
              DeleteWhenClosed(file).ok();
  }
  if (security != nullptr) LocalFree(security);
  CloseHandle(file);
  return removed;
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

// The new temporary file `file`, made as the entry `name` of `folder`,
// locked as a live run's; or, when it is not that entry (under Wine a swap
// of the folder's path while it was made names it by another path, by which
// Wine would later rename it), deleted through its handle and refused.
Result<HANDLE> MadeInFolder(HANDLE file, HANDLE folder, const std::wstring& name) {
  const Status itself = IsEntryOfFolder(file, folder, name);
  if (!itself.ok()) {
    DeleteWhenClosed(file);
    CloseHandle(file);
    return Status::Of(Status::Kind::Failed,
                      "the report's folder changed during the run: its new temporary file " +
                          itself.Reason() + "; nothing is written");
  }
  // A file system without byte-range locks leaves every run unlocked alike,
  // and clean-up then removes nothing: the run goes on with its share modes.
  LockLiveByte(file);
  return file;
}

}  // namespace

void RemoveStaleTempFiles(HANDLE folder) {
  std::wstring prefix;
  if (!Utf8ToWide(std::string(kTempFilePrefix), prefix)) return;
  std::optional<RunIdentity> identity;  // asked for only when a file may go
  int looked = 0;
  int removed = 0;
  // A folder that cannot be listed keeps what it holds; the report is
  // written all the same.
  ForEachEntry(folder, prefix, [&](const std::wstring& name, DWORD attributes) {
    std::string entry;
    unsigned long pid = 0;
    if (!WideToUtf8(name, entry) || !TempFileOwner(entry, pid)) return true;
    ++looked;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      if (!identity) identity = ThisRunsIdentity();
      if (RemoveIfStale(folder, name, *identity)) ++removed;
    }
    return looked < kStaleNamesLooked && removed < kStaleFilesRemoved;
  });
}

Result<HANDLE> MakeTempFile(HANDLE folder) {
  const unsigned long pid = GetCurrentProcessId();
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::wstring name;
    Utf8ToWide(attempt == 0 ? TempFileName(pid) : TempFileName(pid, UnguessableNumber()), name);
    // Shared with no one while this run lives: that is what tells clean-up
    // it is no killed run's.
    const Result<HANDLE> made = OpenInFolder(folder, name, GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (made.ok()) return MadeInFolder(made.value(), folder, name);
    const int error = made.status().code();
    bool taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    // Some systems answer a folder at the name with "access denied".
    if (error == ERROR_ACCESS_DENIED) {
      const Result<HANDLE> there =
          OpenInFolder(folder, name, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                       FILE_OPEN_REPARSE_POINT);
      taken = there.ok();
      if (taken) CloseHandle(there.value());
    }
    if (!taken) return made.status();
  }
  return FromWin32Error(ERROR_FILE_EXISTS);
}

bool TakesNoNewFile(const Status& failure) {
  const int error = failure.code();
  return error == ERROR_ACCESS_DENIED || error == ERROR_DISK_FULL ||
         error == ERROR_HANDLE_DISK_FULL || error == ERROR_WRITE_PROTECT;
}
