#include <windows.h>

#include "app/ReportFile.h"
#include "serial/SystemErrorWin32.h"
#include "serial/WideTextWin32.h"
#include "store/TempFileName.h"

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

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, wcslen(prefix), prefix) == 0;
}

// Where the report goes: a path in the file system, in the \\?\ form that
// takes paths of any length, or a device (\\.\pipe\NAME, NUL, CON).
struct Target {
  std::wstring path;
  bool device = false;
};

bool TargetOf(const std::string& path, Target& target) {
  std::wstring wide;
  // A path that does not convert exactly is no report, never a look-alike's.
  if (!Utf8ToWide(path, wide) || wide.empty()) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  if (StartsWith(wide, L"\\\\?\\")) {
    target = {wide, false};
    return true;
  }
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return false;
  full.resize(length);
  if (StartsWith(full, L"\\\\.\\")) {
    target = {full, true};
  } else if (StartsWith(full, L"\\\\")) {
    target = {L"\\\\?\\UNC\\" + full.substr(2), false};
  } else {
    target = {L"\\\\?\\" + full, false};
  }
  return true;
}

// A device is opened once, for writing: a probe first would take a named
// pipe's only connection.
bool WriteToDevice(const std::wstring& path, const std::string& bytes) {
  HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  const bool ok = WriteAll(device, bytes);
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
HANDLE OpenPlainFile(const std::wstring& path, DWORD access) {
  HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// A report that holds the very line already is kept as it is (its links,
// attributes and security with it); only its time is renewed where this run
// may.
bool AlreadyHolds(const std::wstring& path, const std::string& bytes) {
  HANDLE file = OpenPlainFile(path, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  std::string held(bytes.size() + 1, '\0');
  DWORD got = 0;
  const bool same = GetFileSizeEx(file, &size) && size.QuadPart == LONGLONG(bytes.size()) &&
                    ReadFile(file, held.data(), static_cast<DWORD>(held.size()), &got, nullptr) &&
                    got == bytes.size() && held.compare(0, bytes.size(), bytes) == 0;
  CloseHandle(file);
  if (!same) return false;
  HANDLE times = OpenPlainFile(path, FILE_WRITE_ATTRIBUTES);
  if (times != INVALID_HANDLE_VALUE) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    SetFileTime(times, nullptr, &now, &now);
    CloseHandle(times);
  }
  return true;
}

// Overwrites an existing report without emptying it first, then cuts it to
// the new length. Only for a report whose folder takes no new file.
bool OverwriteInPlace(const std::wstring& path, const std::string& bytes) {
  HANDLE file = OpenPlainFile(path, GENERIC_WRITE);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = WriteAll(file, bytes) && SetEndOfFile(file);
  return ClosedKeepingError(file) && ok;
}

// Whether the process `pid` has ended (or never was): its files are stale.
bool ProcessIsGone(unsigned long pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// Removes from `folder` the temporary files that killed runs left there,
// for the report `name` or under the shared scheme. A file whose maker
// still lives is being written right now and stays.
void RemoveStaleTempFiles(const std::wstring& folder, const std::wstring& name) {
  std::string narrowName;
  if (!WideToUtf8(name, narrowName)) return;
  WIN32_FIND_DATAW found{};
  HANDLE listing = FindFirstFileExW((folder + L"\\.*").c_str(), FindExInfoBasic, &found,
                                    FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    std::string entry;
    unsigned long pid = 0;
    if (WideToUtf8(found.cFileName, entry) && TempFileOwner(entry, narrowName, pid) &&
        ProcessIsGone(pid)) {
      DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    }
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
}

// How long a reader that holds the report open may delay its replacement,
// by the clock: each Sleep lasts a timer tick, 15.6 ms by default.
constexpr ULONGLONG kReaderWaitMilliseconds = 1000;

enum class Replaced { Done, NoTempFile, Failed };

// A complete new file beside the report, renamed over it in one step.
// (ReplaceFile would keep the old report's security, but Wine's lets a reader
// see a torn file, and Windows' may fall back to copying.) The new file takes
// the folder's inherited security, as any file made there does.
Replaced WriteAndReplace(const std::wstring& path, const std::string& bytes) {
  const std::size_t slash = path.rfind(L'\\');
  const std::wstring folder = path.substr(0, slash);
  const std::wstring name = path.substr(slash + 1);
  if (name.empty() || name == L"." || name == L"..") return Replaced::Failed;
  RemoveStaleTempFiles(folder, name);
  std::wstring tempName;
  Utf8ToWide(TempFileName(GetCurrentProcessId()), tempName);
  const std::wstring temp = folder + L"\\" + tempName;
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Replaced::NoTempFile;
  bool ok = WriteAll(file, bytes);
  ok = CloseHandle(file) && ok;
  // A reader holding the report open (without sharing delete, as most do)
  // refuses the rename for as long as it reads: wait a little for it.
  const ULONGLONG deadline = GetTickCount64() + kReaderWaitMilliseconds;
  while (ok && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
        GetTickCount64() >= deadline) {
      ok = false;
    } else {
      Sleep(1);
    }
  }
  if (!ok) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    SetLastError(error);
  }
  return ok ? Replaced::Done : Replaced::Failed;
}

// What ReplaceReport does; false with the last error set.
bool Replace(const std::string& path, const std::string& text) {
  const std::string bytes = InTextMode(text);
  Target target;
  if (!TargetOf(path, target)) return false;
  if (target.device) return WriteToDevice(target.path, bytes);
  switch (WhatIsAt(target.path)) {
    case Entry::Missing:
    case Entry::Link:  // replaced, never written through
      return WriteAndReplace(target.path, bytes) == Replaced::Done;
    case Entry::Device:
      return WriteToDevice(target.path, bytes);
    case Entry::Other:  // WhatIsAt set the last error
      return false;
    case Entry::File:
      break;
  }
  if (AlreadyHolds(target.path, bytes)) return true;
  // A disk that takes no more data leaves the old report whole: only a
  // folder where no file can be made sends the line into the old one.
  switch (WriteAndReplace(target.path, bytes)) {
    case Replaced::Done:
      return true;
    case Replaced::NoTempFile:
      return OverwriteInPlace(target.path, bytes);
    case Replaced::Failed:
      break;
  }
  return false;
}

}  // namespace

Status ReplaceReport(const std::string& path, const std::string& text) {
  SetLastError(ERROR_SUCCESS);
  if (Replace(path, text)) return Status::Ok();
  const DWORD error = GetLastError();
  return Status::Of(Status::Kind::Failed,
                    error != ERROR_SUCCESS ? SystemErrorText(error) : "the write failed");
}
