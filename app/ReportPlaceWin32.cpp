#include "app/ReportPlaceWin32.h"

#include <windows.h>

#include <cwctype>

#include "app/ReportPlace.h"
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

bool FullPath(const std::wstring& path, std::wstring& full) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  full.assign(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return false;
  full.resize(length);
  return true;
}

}  // namespace

bool ReportTargetOf(const std::string& path, ReportTarget& target) {
  std::wstring wide;
  // A path that does not convert exactly is no report, never a look-alike's.
  if (!Utf8ToWide(path, wide) || wide.empty()) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  // Exactly this prefix tells Windows to take the rest as it is.
  if (StartsWith(wide, L"\\\\?\\")) {
    target = {wide, false};
    return true;
  }
  // Makes \\.\ and \\?\ out of their spellings with slashes, and CON, NUL
  // and the other reserved names into their \\.\ device paths.
  std::wstring full;
  if (!FullPath(wide, full)) return false;
  if (StartsWith(full, L"\\\\?\\")) {
    target = {full, false};
  } else if (StartsWith(full, L"\\\\.\\")) {
    // The same object as the \\?\ path with the same rest; only a drive's
    // folder tree or a share is a file system, anything else a device.
    const bool inFileSystem = DriveRootAt(full, 4) || StartsWithNoCase(full.substr(4), L"UNC\\");
    target = {inFileSystem ? L"\\\\?\\" + full.substr(4) : full, !inFileSystem};
  } else if (StartsWith(full, L"\\\\")) {
    target = {L"\\\\?\\UNC\\" + full.substr(2), false};
  } else {
    target = {L"\\\\?\\" + full, false};
  }
  return true;
}

// The store is the registry: no file path leads into it.
ReportPlace WhereReportLies(const std::string&, std::string&) { return ReportPlace::Outside; }

ReportPlace WhereStreamLies(std::FILE*, std::string&) { return ReportPlace::Outside; }
