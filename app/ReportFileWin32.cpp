#include <windows.h>

#include "app/ReportFile.h"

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

// Overwrites without emptying first, then cuts a file on disk to the new
// length, so a reader never finds it empty.
bool WriteInPlace(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(file, bytes);
  if (ok && GetFileType(file) == FILE_TYPE_DISK) ok = SetEndOfFile(file) != 0;
  return CloseHandle(file) && ok;
}

// About a tenth of a second in all.
constexpr int kRenameAttempts = 50;

std::string TempPathBeside(const std::string& path) {
  static unsigned counter = 0;
  const std::size_t end = path.find_last_of("\\/:");
  const std::string folder = end == std::string::npos ? "" : path.substr(0, end + 1);
  const std::string name = end == std::string::npos ? path : path.substr(end + 1);
  return folder + "." + name + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter++);
}

enum class Entry { Missing, File, Other };

// Opens nothing for writing: only asks what the path names.
Entry WhatIsAt(const std::string& path) {
  HANDLE probe = CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? Entry::Missing : Entry::Other;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool file = GetFileType(probe) == FILE_TYPE_DISK &&
                    GetFileInformationByHandle(probe, &info) &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(probe);
  return file ? Entry::File : Entry::Other;
}

// A new file beside the report, renamed over it in one step. (ReplaceFile
// would keep the old report's security, but Wine's lets a reader see a torn
// file, and Windows' may fall back to copying.) The new file takes the
// folder's inherited security, as any file made there does.
bool WriteAndReplace(const std::string& path, const std::string& bytes) {
  const std::string temp = TempPathBeside(path);
  HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(file, bytes);
  ok = CloseHandle(file) && ok;
  // A reader holding the report open (without sharing delete, as most do)
  // refuses the rename for as long as it reads: wait a little for it.
  for (int attempt = 0; ok && attempt < kRenameAttempts; ++attempt) {
    if (MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) break;
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
        attempt + 1 == kRenameAttempts) {
      ok = false;
    } else {
      Sleep(2);
    }
  }
  if (!ok) DeleteFileA(temp.c_str());
  return ok;
}

}  // namespace

bool ReplaceReport(const std::string& path, const std::string& text) {
  const std::string bytes = InTextMode(text);
  switch (WhatIsAt(path)) {
    case Entry::Missing:
    case Entry::File:
      // Another process holding the report open may refuse the replacement.
      return WriteAndReplace(path, bytes) || WriteInPlace(path, bytes);
    case Entry::Other:
      break;
  }
  return WriteInPlace(path, bytes);
}
