#include "report/ReportPlaceWin32.h"

#include <windows.h>

#include <cstdint>
#include <cwctype>
#include <vector>

#include "report/ReportPlace.h"
#include "platform/SystemErrorWin32.h"
#include "platform/WideTextWin32.h"

namespace {

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, wcslen(prefix), prefix) == 0;
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
  const std::size_t length = wcslen(prefix);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::towupper(text[i]) != std::towupper(prefix[i])) return false;
  }
  return true;
}

// "X:\" at `at`: a drive's root, from which the rest is a path on that drive.
bool DriveRootAt(const std::wstring& text, std::size_t at) {
  return text.size() >= at + 3 && std::iswalpha(text[at]) && text[at + 1] == L':' &&
         text[at + 2] == L'\\';
}

// Why a report's path led nowhere, where the failed call told it.
Status LastFailure() { return LastWin32Failure("the write failed"); }

Result<std::wstring> FullPath(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return LastFailure();
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return LastFailure();
  full.resize(length);
  return full;
}

// The object's own name, as the system keeps it (\??\C:\dir\file under
// Wine). ntdll is in every process; asked for by name, so that the program
// imports nothing beyond what it does.
bool ObjectName(HANDLE handle, std::wstring& name) {
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return false;
  constexpr int kObjectNameInformation = 1;
  // A UNICODE_STRING, then the name: the longest a path can be.
  std::vector<std::uint64_t> buffer(70000 / sizeof(std::uint64_t));
  ULONG size = 0;
  if (query(handle, kObjectNameInformation, buffer.data(),
            static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)), &size) < 0) {
    return false;
  }
  struct Counted {
    USHORT length;
    USHORT maximum;
    const wchar_t* text;
  };
  const auto* counted = reinterpret_cast<const Counted*>(buffer.data());
  name.assign(counted->text, counted->length / sizeof(wchar_t));
  return true;
}

// The system's resolved name of what `handle` is open on, links followed,
// as a \\?\ path. Wine gives none longer than MAX_PATH (ERROR_MORE_DATA
// whatever the buffer); its object name is then that path in NT form.
Result<std::wstring> FinalPath(HANDLE handle) {
  std::wstring path;
  for (DWORD size = MAX_PATH; size <= 65536;) {
    path.assign(size, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), size,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length != 0 && length < size) {
      path.resize(length);
      return path;
    }
    if (length == 0) break;
    size = length + 1;
  }
  if (GetLastError() != ERROR_MORE_DATA || !ObjectName(handle, path) ||
      path.compare(0, 4, L"\\??\\") != 0) {
    return FromWin32Error(ERROR_FILENAME_EXCED_RANGE);
  }
  path[1] = L'\\';
  return path;
}

bool SameNameNoCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The resolved name of the folder `folder`; "\\?\X:" is the drive's root
// folder, not its volume.
Result<std::wstring> FolderFinalPath(const std::wstring& folder) {
  const std::wstring named = !folder.empty() && folder.back() == L':' ? folder + L'\\' : folder;
  HANDLE opened = CreateFileW(named.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return LastFailure();
  Result<std::wstring> path = FinalPath(opened);
  CloseHandle(opened);
  return path;
}

std::string Shown(const std::wstring& path) {
  std::string text;
  return WideToUtf8(path, text) ? text : "(a name that is not valid Unicode)";
}

}  // namespace

Status FolderIsItself(const std::wstring& folder) {
  if (folder.empty()) return Status::Ok();  // no folder of its own to be led from
  const Result<std::wstring> found = FolderFinalPath(folder);
  if (!found.ok()) {
    const int error = found.status().code();
    // No folder there: what opens nothing writes nothing, and making the
    // report tells why.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Status::Ok();
    return Status::Of(Status::Kind::Failed,
                      "its folder cannot be resolved: " + found.status().Reason());
  }
  std::wstring resolved = found.value();
  // Short (8.3) names and case are spellings of the same entries, not links.
  std::wstring named = folder.back() == L':' ? folder + L'\\' : folder;
  const DWORD size = GetLongPathNameW(named.c_str(), nullptr, 0);
  std::wstring longName(size, L'\0');
  if (size != 0 && GetLongPathNameW(named.c_str(), longName.data(), size) == size - 1) {
    longName.resize(size - 1);
    named = longName;
  }
  if (resolved.back() != L'\\') resolved += L'\\';
  if (named.back() != L'\\') named += L'\\';
  if (SameNameNoCase(resolved, named)) return Status::Ok();
  resolved.pop_back();
  return Status::Of(Status::Kind::Failed, "its folder is reached through a link that leads to " +
                                              Shown(resolved) + ", which is not written through");
}

bool IsEntryOfFolder(void* file, const std::wstring& folder, const std::wstring& name) {
  const Result<std::wstring> folderFound = FolderFinalPath(folder);
  if (!folderFound.ok()) return false;
  const Result<std::wstring> fileFound = FinalPath(static_cast<HANDLE>(file));
  if (!fileFound.ok()) return false;
  std::wstring folderPath = folderFound.value();
  const std::wstring& filePath = fileFound.value();
  if (folderPath.empty() || folderPath.back() != L'\\') folderPath += L'\\';
  return SameNameNoCase(filePath, folderPath + name);
}

Result<ReportTarget> ReportTargetOf(const std::string& path) {
  std::wstring wide;
  // A path that does not convert exactly is no report, never a look-alike's.
  if (!Utf8ToWide(path, wide) || wide.empty()) return FromWin32Error(ERROR_NO_UNICODE_TRANSLATION);
  // Exactly this prefix tells Windows to take the rest as it is.
  if (StartsWith(wide, L"\\\\?\\")) return ReportTarget{wide, false};
  // Makes \\.\ and \\?\ out of their spellings with slashes, and CON, NUL
  // and the other reserved names into their \\.\ device paths.
  const Result<std::wstring> fullPath = FullPath(wide);
  if (!fullPath.ok()) return fullPath.status();
  const std::wstring& full = fullPath.value();
  if (StartsWith(full, L"\\\\?\\")) return ReportTarget{full, false};
  if (StartsWith(full, L"\\\\.\\")) {
    // The same object as the \\?\ path with the same rest; only a drive's
    // folder tree or a share is a file system, anything else a device.
    const bool inFileSystem = DriveRootAt(full, 4) || StartsWithNoCase(full.substr(4), L"UNC\\");
    return ReportTarget{inFileSystem ? L"\\\\?\\" + full.substr(4) : full, !inFileSystem};
  }
  if (StartsWith(full, L"\\\\")) return ReportTarget{L"\\\\?\\UNC\\" + full.substr(2), false};
  return ReportTarget{L"\\\\?\\" + full, false};
}

// The store is the registry: no file path leads into it.
ReportPlace WhereReportLies(const std::string&, std::string&) { return ReportPlace::Outside; }

ReportPlace WhereStreamLies(std::FILE*, std::string&) { return ReportPlace::Outside; }
