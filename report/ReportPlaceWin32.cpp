#include "report/ReportPlaceWin32.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <vector>

#include "report/ReportPlace.h"
#include "platform/FolderFilesWin32.h"
#include "platform/LastName.h"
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
Result<std::wstring> ObjectName(HANDLE handle) {
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return FromWin32Error(ERROR_PROC_NOT_FOUND);
  constexpr int kObjectNameInformation = 1;
  // A UNICODE_STRING, then the name: the longest a path can be.
  std::vector<std::uint64_t> buffer(70000 / sizeof(std::uint64_t));
  ULONG size = 0;
  if (query(handle, kObjectNameInformation, buffer.data(),
            static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)), &size) < 0) {
    return FromWin32Error(ERROR_FILENAME_EXCED_RANGE);
  }
  struct Counted {
    USHORT length;
    USHORT maximum;
    const wchar_t* text;
  };
  const auto* counted = reinterpret_cast<const Counted*>(buffer.data());
  return std::wstring(counted->text, counted->length / sizeof(wchar_t));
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
  if (GetLastError() != ERROR_MORE_DATA) return FromWin32Error(ERROR_FILENAME_EXCED_RANGE);
  const Result<std::wstring> named = ObjectName(handle);
  if (!named.ok() || named.value().compare(0, 4, L"\\??\\") != 0) {
    return FromWin32Error(ERROR_FILENAME_EXCED_RANGE);
  }
  path = named.value();
  path[1] = L'\\';
  return path;
}

bool SameNameNoCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The folder `folder` (a \\?\ path) as its name is written to be opened:
// "\\?\X:" is the drive's root folder, not its volume.
std::wstring AsFolder(const std::wstring& folder) {
  return !folder.empty() && folder.back() == L':' ? folder + L'\\' : folder;
}

std::string Shown(const std::wstring& path) {
  std::string text;
  return WideToUtf8(path, text) ? text : "(a name that is not valid Unicode)";
}

// Whether the report path `given` names the device `device` (what the
// system made of it: "COM1" for "COM1", "C:\p\COM1.txt" or "COM1.txt") as
// itself: spelled as a device path, or as the device's name alone. The
// system takes a reserved name with a folder or an extension for the device
// as well, where whoever wrote it meant a file.
bool NamesDeviceItself(const std::wstring& given, const std::wstring& device) {
  std::wstring spelled = given;
  std::replace(spelled.begin(), spelled.end(), L'/', L'\\');
  return StartsWith(spelled, L"\\\\.\\") || SameNameNoCase(spelled, device) ||
         SameNameNoCase(spelled, device + L":");
}

// The device path `full` (\\.\NAME) the report path `given` became, or why
// no line is written to it.
Result<ReportTarget> DeviceTarget(const std::wstring& given, const std::wstring& full) {
  const std::wstring device = full.substr(4);
  if (!NamesDeviceItself(given, device)) {
    return Status::Of(Status::Kind::Failed,
                      "Windows takes this name for the device " + Shown(device) +
                          " (a reserved name stays that device with a folder or an extension), "
                          "not for a file; nothing is written");
  }
  if (SameNameNoCase(device, L"CONIN$")) {
    return Status::Of(Status::Kind::Failed, "CONIN$ is the console's input, which takes no line");
  }
  return ReportTarget{full, true};
}

// Whether `named` (a \\?\ path, no closing separator) is a drive's root or
// a share's, which no folder above lists as an entry.
bool IsRootFolder(const std::wstring& named) {
  const std::wstring rest = named.substr(4);
  if (DriveRootAt(rest + L"\\", 0) && rest.size() <= 3) return true;
  if (!StartsWithNoCase(rest, L"UNC\\")) return false;
  const std::size_t host = rest.find(L'\\', 4);
  return host == std::wstring::npos || rest.find(L'\\', host + 1) == std::wstring::npos;
}

// The volume an open file or folder is on, as the system numbers it (under
// Wine, the host's file system); 0 where it cannot be told.
ULONGLONG VolumeOf(HANDLE handle) {
  FILE_ID_INFO id{};
  return GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) ? id.VolumeSerialNumber
                                                                          : 0;
}

// A file's id within its volume, as its folder's listing names it.
ULONGLONG FileIdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// Whether the listing's entry `listed` is the file of id `id` itself, not a
// link (a reparse point) at its name.
bool ListedAs(const Result<ListedEntry>& listed, ULONGLONG id) {
  return listed.ok() && (listed.value().attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         listed.value().fileId == id;
}

// Ok when the folder above `named` lists it as the very folder `opened` is
// (`info` tells of it), by file id, and as no link: what the name led to when
// it was opened is what it is now, not a folder a link there led to for a
// moment. (Windows resolves an open handle's name by the object itself; Wine
// resolves it by the path again, after the open, so a swap in between would
// pass the name's look.) A folder on another volume than the one above it (a
// mount point) is listed there by what it covers: its own ".." entry must
// then be the folder above, where it lists one.
Status ListedAsItself(HANDLE opened, const BY_HANDLE_FILE_INFORMATION& info,
                      const std::wstring& named) {
  if (IsRootFolder(named)) return Status::Ok();
  const LastName<std::wstring> split = SplitLastName(named, L'\\');
  HANDLE parent = CreateFileW(AsFolder(split.Parent()).c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (parent == INVALID_HANDLE_VALUE) {
    return Status::Of(Status::Kind::Failed,
                      "the folder above its folder cannot be listed: " +
                          LastWin32Failure("it cannot be opened").Reason());
  }
  const bool sameVolume = VolumeOf(parent) == VolumeOf(opened);
  const Result<ListedEntry> listed = LookUpEntry(parent, split.name);
  BY_HANDLE_FILE_INFORMATION above{};
  const bool aboveKnown = GetFileInformationByHandle(parent, &above);
  CloseHandle(parent);
  if (!sameVolume) {
    // The opened folder's own listing names the folder above it as "..",
    // by what it is: a folder a link led to elsewhere names another. A
    // volume's root lists none, or itself, or (under Wine) one of file id 0,
    // and its name's look decides.
    const Result<ListedEntry> up = LookUpEntry(opened, L"..");
    if (!up.ok() && up.status().code() == ERROR_FILE_NOT_FOUND) return Status::Ok();
    if (up.ok() && (up.value().fileId == FileIdOf(info) || up.value().fileId == 0 ||
                    (aboveKnown && up.value().fileId == FileIdOf(above)))) {
      return Status::Ok();
    }
  } else if (ListedAs(listed, FileIdOf(info))) {
    return Status::Ok();
  }
  return Status::Of(Status::Kind::Failed,
                    "its folder was swapped while it was opened (a link or another folder is "
                    "now at its name), and is not written through");
}

// Ok when the folder `named` (a \\?\ path) is reached from its drive's or
// share's root without a link: each folder on the way is listed in the one
// above as no link (no reparse point), is opened through that one's handle
// and is the file the listing names, and the last is `opened` itself (`info`
// tells of it). Whatever spells the way (short 8.3 names, case), only what
// the folders are decides.
Status ReachedWithoutLinks(const BY_HANDLE_FILE_INFORMATION& info, const std::wstring& named) {
  const auto notItself = [] { return Status::Of(Status::Kind::Failed, "not reached as itself"); };
  const std::wstring rest = named.substr(4);
  std::size_t start = 0;
  if (DriveRootAt(rest + L"\\", 0)) {
    start = 3;
  } else if (StartsWithNoCase(rest, L"UNC\\")) {
    const std::size_t host = rest.find(L'\\', 4);
    const std::size_t share = host == std::wstring::npos ? host : rest.find(L'\\', host + 1);
    if (share == std::wstring::npos) return notItself();
    start = share + 1;
  } else {
    return notItself();
  }
  constexpr DWORD kAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE at = CreateFileW(named.substr(0, 4 + start).c_str(), kAccess, kShare, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (at == INVALID_HANDLE_VALUE) return notItself();
  bool itself = true;
  for (std::size_t from = start; itself && from < rest.size();) {
    std::size_t end = rest.find(L'\\', from);
    if (end == std::wstring::npos) end = rest.size();
    const std::wstring part = rest.substr(from, end - from);
    from = end + 1;
    if (part.empty()) continue;
    const Result<ListedEntry> listed = part == L"." || part == L".."
                                           ? Result<ListedEntry>(FromWin32Error(ERROR_INVALID_NAME))
                                           : LookUpEntry(at, part);
    const Result<HANDLE> next =
        listed.ok() && (listed.value().attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0
            ? OpenInFolder(at, part, kAccess, kShare, FILE_OPEN, FILE_DIRECTORY_FILE)
            : Result<HANDLE>(FromWin32Error(ERROR_NOT_SUPPORTED));
    CloseHandle(at);
    at = INVALID_HANDLE_VALUE;
    if (!next.ok()) {
      itself = false;
      break;
    }
    at = next.value();
    BY_HANDLE_FILE_INFORMATION step{};
    itself = GetFileInformationByHandle(at, &step) && FileIdOf(step) == listed.value().fileId;
  }
  BY_HANDLE_FILE_INFORMATION last{};
  itself = itself && at != INVALID_HANDLE_VALUE && GetFileInformationByHandle(at, &last) &&
           last.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
           FileIdOf(last) == FileIdOf(info);
  if (at != INVALID_HANDLE_VALUE) CloseHandle(at);
  return itself ? Status::Ok() : notItself();
}

}  // namespace

Result<HANDLE> OpenFolderItself(const std::wstring& folder) {
  if (folder.empty()) return FromWin32Error(ERROR_INVALID_NAME);
  const std::wstring named = AsFolder(folder);
  // Links followed: what is judged is what was opened, and it is then held.
  // No sharing of delete: on Windows no one renames or removes it meanwhile.
  HANDLE opened =
      CreateFileW(named.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    // No folder there: told as a path that leads nowhere, as making the
    // report in it would.
    const DWORD error = GetLastError();
    return FromWin32Error(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
  }
  const Status itself = FolderIsItself(opened, named);
  if (!itself.ok()) {
    CloseHandle(opened);
    return itself;
  }
  return opened;
}

Status FolderIsItself(HANDLE opened, const std::wstring& folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened, &info)) {
    return LastWin32Failure("its folder cannot be examined");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return FromWin32Error(ERROR_PATH_NOT_FOUND);
  }
  const Result<std::wstring> found = FinalPath(opened);
  if (!found.ok()) {
    return Status::Of(Status::Kind::Failed,
                      "its folder cannot be resolved: " + found.status().Reason());
  }
  std::wstring resolved = found.value();
  // Short (8.3) names and case are spellings of the same entries, not links:
  // the long form where the system gives it, else the walk below decides.
  std::wstring named = AsFolder(folder);
  const DWORD size = GetLongPathNameW(named.c_str(), nullptr, 0);
  std::wstring longName(size, L'\0');
  if (size != 0 && GetLongPathNameW(named.c_str(), longName.data(), size) == size - 1) {
    longName.resize(size - 1);
    named = longName;
  }
  if (resolved.back() != L'\\') resolved += L'\\';
  if (named.back() != L'\\') named += L'\\';
  if (SameNameNoCase(resolved, named)) {
    named.pop_back();
    return ListedAsItself(opened, info, named);
  }
  // Another text: another spelling of the same folders (Wine gives the short
  // names of a path in the \\?\ form back unexpanded), or a link on the way.
  named.pop_back();
  if (ReachedWithoutLinks(info, named).ok()) return Status::Ok();
  resolved.pop_back();
  return Status::Of(Status::Kind::Failed, "its folder is reached through a link that leads to " +
                                              Shown(resolved) + ", which is not written through");
}

Status IsEntryOfFolder(HANDLE file, HANDLE folder, const std::wstring& name) {
  const Result<std::wstring> folderFound = FinalPath(folder);
  if (!folderFound.ok()) return folderFound.status();
  const Result<std::wstring> fileFound = FinalPath(file);
  if (!fileFound.ok()) return fileFound.status();
  std::wstring folderPath = folderFound.value();
  if (folderPath.empty() || folderPath.back() != L'\\') folderPath += L'\\';
  if (!SameNameNoCase(fileFound.value(), folderPath + name)) {
    return Status::Of(Status::Kind::Failed,
                      "its name leads to another file than the entry's own (a link): " +
                          Shown(fileFound.value()));
  }
  // The names agree, but under Wine both are paths the server keeps as text:
  // the held folder's own listing tells whether this file is its entry.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return LastWin32Failure("it cannot be examined");
  if (ListedAs(LookUpEntry(folder, name), FileIdOf(info))) return Status::Ok();
  return Status::Of(Status::Kind::Failed,
                    "its folder lists another file than this one at its name (the folder's "
                    "path was swapped for another)");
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
    if (inFileSystem) return ReportTarget{L"\\\\?\\" + full.substr(4), false};
    return DeviceTarget(wide, full);
  }
  if (StartsWith(full, L"\\\\")) return ReportTarget{L"\\\\?\\UNC\\" + full.substr(2), false};
  return ReportTarget{L"\\\\?\\" + full, false};
}

// The store is the registry: no file path leads into it.
ReportPlace WhereReportLies(const std::string&, std::string&) { return ReportPlace::Outside; }

ReportPlace WhereStreamLies(std::FILE*, std::string&) { return ReportPlace::Outside; }
