#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "app/ReportFile.h"
#include "app/ReportPlaceWin32.h"
#include "app/TempFilesWin32.h"
#include "platform/LastName.h"
#include "platform/SystemErrorWin32.h"

namespace {

// What a text-mode stream writes: CR LF for each line end.
std::string InTextMode(const std::string& text) {
  std::string written;
  for (char c : text) {
    if (c == '\n') written += '\r';
    written += c;
  }
  return written;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// Closes `file` after a write; a failed write's error stays the last error.
bool ClosedKeepingError(HANDLE file) {
  const DWORD error = GetLastError();
  const bool closed = CloseHandle(file);
  if (closed) SetLastError(error);
  return closed;
}

// How long a device may take the line: one that has not in this time (a
// pipe whose server never reads) would hold the run, and a boot with it,
// forever.
constexpr DWORD kDeviceWaitMilliseconds = 2000;

// A device is opened once, for writing: a probe first would take a named
// pipe's only connection. The write is overlapped, so that it can be given up.
bool WriteToDevice(const std::wstring& path, const std::string& bytes) {
  HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  // A volume or a file reached by a device path: a line would overwrite
  // what it holds, so nothing is written.
  if (GetFileType(device) == FILE_TYPE_DISK) {
    CloseHandle(device);
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  OVERLAPPED pending{};
  pending.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  bool ok = pending.hEvent != nullptr;
  if (ok && !WriteFile(device, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &pending)) {
    ok = GetLastError() == ERROR_IO_PENDING;
    if (ok && WaitForSingleObject(pending.hEvent, kDeviceWaitMilliseconds) != WAIT_OBJECT_0) {
      CancelIoEx(device, &pending);
      GetOverlappedResult(device, &pending, &written, TRUE);  // the buffer is ours till then
      SetLastError(ERROR_TIMEOUT);
      ok = false;
    }
  }
  ok = ok && GetOverlappedResult(device, &pending, &written, FALSE) && written == bytes.size();
  const DWORD error = GetLastError();
  if (pending.hEvent != nullptr) CloseHandle(pending.hEvent);
  SetLastError(error);
  return ClosedKeepingError(device) && ok;
}

enum class Entry { Missing, File, Link, Device, Other };

// Opens nothing for writing, and follows no reparse point: only asks what
// the path names.
Entry WhatIsAt(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? Entry::Missing : Entry::Other;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Entry::Link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);  // what opening a folder to write it answers
    return Entry::Other;
  }
  HANDLE probe = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return Entry::Other;
  const DWORD type = GetFileType(probe);
  CloseHandle(probe);
  if (type == FILE_TYPE_DISK) return Entry::File;
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return Entry::Device;
  SetLastError(ERROR_NOT_SUPPORTED);
  return Entry::Other;
}

// Opens the plain file at `path` (no reparse point, no folder), or fails.
HANDLE OpenPlainFile(const std::wstring& path, DWORD access, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(file);
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// A report that holds the very line already is kept as it is (its links,
// attributes and security with it); only its time is renewed where this run
// may.
bool AlreadyHolds(const std::wstring& path, const std::string& bytes) {
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE file = OpenPlainFile(path, GENERIC_READ, info);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  std::string held(bytes.size() + 1, '\0');
  DWORD got = 0;
  const bool same = GetFileSizeEx(file, &size) && size.QuadPart == LONGLONG(bytes.size()) &&
                    ReadFile(file, held.data(), static_cast<DWORD>(held.size()), &got, nullptr) &&
                    got == bytes.size() && held.compare(0, bytes.size(), bytes) == 0;
  CloseHandle(file);
  if (!same) return false;
  HANDLE times = OpenPlainFile(path, FILE_WRITE_ATTRIBUTES, info);
  if (times != INVALID_HANDLE_VALUE) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    SetFileTime(times, nullptr, &now, &now);
    CloseHandle(times);
  }
  return true;
}

// Overwrites an existing report without emptying it first, then cuts it to
// the new length. Only for a report whose folder takes no new file, and
// never through a second link: that would write another file as well.
// `refusal` is why the folder took no file, told when no write is done.
// Nor through a link at the report's name that leads to another file (Wine
// shows a host's symbolic link as that file): only the report entry itself
// in the report's folder, as the system resolves what was opened, is written.
Status OverwriteInPlace(const std::wstring& folder, const std::wstring& name,
                        const std::wstring& path, const std::string& bytes, DWORD refusal) {
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE file = OpenPlainFile(path, GENERIC_WRITE, info);
  if (file == INVALID_HANDLE_VALUE) return FromWin32Error(GetLastError());
  if (info.nNumberOfLinks != 1) {
    CloseHandle(file);
    return FromWin32Error(refusal);
  }
  if (!IsEntryOfFolder(file, folder, name)) {
    CloseHandle(file);
    return Status::Of(Status::Kind::Failed,
                      "its folder takes no new file (" + SystemErrorText(refusal) +
                          ") and its name leads to another file than the report's own (a "
                          "link), which is not written through");
  }
  const bool ok = WriteAll(file, bytes) && SetEndOfFile(file);
  if (ClosedKeepingError(file) && ok) return Status::Ok();
  return FromWin32Error(GetLastError());
}

// How long a reader that holds the report open may delay its replacement,
// by the clock: each Sleep lasts a timer tick, 15.6 ms by default.
constexpr ULONGLONG kReaderWaitMilliseconds = 1000;

// Renames the open file `file` over `path` (a \\?\ path): the file this run
// wrote, whatever has since been done to its name.
bool RenameOver(HANDLE file, const std::wstring& path) {
  const std::wstring ntPath = L"\\??\\" + path.substr(4);  // the same object's native name
  std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) +
                           (ntPath.size() + 1) * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(ntPath.size() * sizeof(wchar_t));
  std::copy(ntPath.begin(), ntPath.end(), rename->FileName);
  return SetFileInformationByHandle(file, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size()));
}

// Deletes the open file `file`, keeping the last error.
void DeleteKeepingError(HANDLE file) {
  const DWORD error = GetLastError();
  FILE_DISPOSITION_INFO gone{TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
  SetLastError(error);
}

enum class Replaced { Done, FolderRefuses, Failed };

// A complete new file beside the report, renamed over it in one step while
// it is still open, so that what is renamed is what was written.
// (ReplaceFile would keep the old report's security, but Wine's lets a reader
// see a torn file, and Windows' may fall back to copying.) The new file takes
// the folder's inherited security, as any file made there does.
Replaced WriteAndReplace(const std::wstring& folder, const std::wstring& path,
                         const std::string& bytes) {
  HANDLE file = INVALID_HANDLE_VALUE;
  switch (MakeTempFile(folder, file)) {
    case Made::File:
      break;
    case Made::FolderRefuses:
      return Replaced::FolderRefuses;
    case Made::Failed:
      return Replaced::Failed;
  }
  bool ok = WriteAll(file, bytes);
  // A reader holding the report open (without sharing delete, as most do)
  // refuses the rename for as long as it reads: wait a little for it.
  const ULONGLONG deadline = GetTickCount64() + kReaderWaitMilliseconds;
  while (ok && !RenameOver(file, path)) {
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
        GetTickCount64() >= deadline) {
      ok = false;
    } else {
      Sleep(1);
    }
  }
  if (!ok) DeleteKeepingError(file);
  ok = ClosedKeepingError(file) && ok;
  return ok ? Replaced::Done : Replaced::Failed;
}

// Puts `bytes` at the file path `path` (a \\?\ path): false with the last
// error set, or a Status in `why` where no system error tells it.
bool ReplaceFileReport(const std::wstring& path, const std::string& bytes, Status& why) {
  const LastName<std::wstring> split = SplitLastName(path, L'\\');
  const std::wstring folder = split.Parent();
  const std::wstring& name = split.name;
  if (name.empty() || name == L"." || name == L"..") {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  why = FolderIsItself(folder);
  if (!why.ok()) return false;
  const Entry entry = WhatIsAt(path);
  if (entry == Entry::Device) return WriteToDevice(path, bytes);
  if (entry == Entry::Other) return false;  // WhatIsAt set the last error
  // Also when nothing is written: a report that holds the line already
  // would otherwise keep what killed runs left beside it for good.
  RemoveStaleTempFiles(folder);
  // A link is replaced, never written through.
  if (entry == Entry::File && AlreadyHolds(path, bytes)) return true;
  switch (WriteAndReplace(folder, path, bytes)) {
    case Replaced::Done:
      return true;
    case Replaced::FolderRefuses:
      // A disk that takes no more data leaves the old report whole: only a
      // folder where no file can be made sends the line into the old one.
      if (entry == Entry::File) {
        why = OverwriteInPlace(folder, name, path, bytes, GetLastError());
        return why.ok();
      }
      return false;
    case Replaced::Failed:
      break;
  }
  return false;
}

}  // namespace

Status ReplaceReport(const std::string& path, const std::string& text) {
  SetLastError(ERROR_SUCCESS);
  const std::string bytes = InTextMode(text);
  ReportTarget target;
  Status why;
  const bool written =
      ReportTargetOf(path, target) && (target.device ? WriteToDevice(target.path, bytes)
                                                     : ReplaceFileReport(target.path, bytes, why));
  if (written) return Status::Ok();
  if (!why.ok()) return why;
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? FromWin32Error(error)
                               : Status::Of(Status::Kind::Failed, "the write failed");
}
