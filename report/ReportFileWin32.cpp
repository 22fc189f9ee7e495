#include <windows.h>

#include <string>

#include "report/ReportFile.h"
#include "report/ReportFolderWin32.h"
#include "report/ReportPlaceWin32.h"
#include "report/TempFilesWin32.h"
#include "platform/FolderFilesWin32.h"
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

// Why a report's write failed, where the failed call told it.
Status LastFailure() { return LastWin32Failure("the write failed"); }

Status WriteAll(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  if (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size()) {
    return Status::Ok();
  }
  return LastFailure();
}

// Closes `file` after a write that ended as `status`: a failed close says
// why instead.
Status Closed(HANDLE file, Status status) {
  if (!CloseHandle(file)) return LastFailure();
  return status;
}

// How long a device may take the line: one that has not in this time (a
// pipe whose server never reads) would hold the run, and a boot with it,
// forever.
constexpr DWORD kDeviceWaitMilliseconds = 2000;

// A device is opened once, for writing: a probe first would take a named
// pipe's only connection. The write is overlapped, so that it can be given up.
Status WriteToDevice(const std::wstring& path, const std::string& bytes) {
  HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    const Status failure = LastFailure();
    // The console's devices open only in a process that has a console.
    const std::wstring name = path.substr(path.rfind(L'\\') + 1);
    if (failure.code() == ERROR_INVALID_HANDLE &&
        (CompareStringOrdinal(name.c_str(), -1, L"CONOUT$", -1, TRUE) == CSTR_EQUAL ||
         CompareStringOrdinal(name.c_str(), -1, L"CON", -1, TRUE) == CSTR_EQUAL)) {
      return Status::Of(Status::Kind::Failed,
                        "it is the console's output, and this run has no console (" +
                            failure.Reason() + ")",
                        failure.code());
    }
    return failure;
  }
  // A volume or a file reached by a device path: a line would overwrite
  // what it holds, so nothing is written.
  if (GetFileType(device) == FILE_TYPE_DISK) {
    CloseHandle(device);
    return FromWin32Error(ERROR_NOT_SUPPORTED);
  }
  OVERLAPPED pending{};
  pending.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  Status status;
  if (pending.hEvent == nullptr) {
    status = LastFailure();
  } else if (!WriteFile(device, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                        &pending)) {
    if (GetLastError() != ERROR_IO_PENDING) {
      status = LastFailure();
    } else if (WaitForSingleObject(pending.hEvent, kDeviceWaitMilliseconds) != WAIT_OBJECT_0) {
      CancelIoEx(device, &pending);
      GetOverlappedResult(device, &pending, &written, TRUE);  // the buffer is ours till then
      status = FromWin32Error(ERROR_TIMEOUT);
    }
  }
  if (status.ok() &&
      !(GetOverlappedResult(device, &pending, &written, FALSE) && written == bytes.size())) {
    status = LastFailure();
  }
  if (pending.hEvent != nullptr) CloseHandle(pending.hEvent);
  return Closed(device, status);
}

enum class Entry { Missing, File, Link };

// ERROR_NO_SUCH_DEVICE, which mingw-w64's headers do not name.
constexpr int kNoSuchDevice = 433;

// `failure` told with what was being done, and with its number where the
// system's words for it do not hold it.
Status WhileDoing(const std::string& what, const Status& failure) {
  std::string reason = what + ": " + failure.Reason();
  const std::string number = std::to_string(failure.code());
  if (failure.code() != 0 && reason.find("error " + number) == std::string::npos) {
    reason += " (error " + number + ")";
  }
  return Status::Of(failure.kind(), reason, failure.code());
}

// Opens nothing for writing, and follows no reparse point: only asks what
// the entry `name` of `folder` is. A failure where it is nothing a report
// can be written to, saying what it is.
Result<Entry> WhatIsAt(HANDLE folder, const std::wstring& name) {
  const Result<HANDLE> probe = OpenInFolder(folder, name, FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            FILE_OPEN, FILE_OPEN_REPARSE_POINT);
  if (!probe.ok()) {
    const int error = probe.status().code();
    if (error == ERROR_FILE_NOT_FOUND) return Entry::Missing;
    // What Wine answers for a host's socket, or a link to one.
    if (error == kNoSuchDevice) {
      return WhileDoing(
          "it is no file and cannot be opened as one (a socket, or a device that "
          "is not there)",
          probe.status());
    }
    return WhileDoing("its name cannot be opened to tell what it is", probe.status());
  }
  const DWORD type = GetFileType(probe.value());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool examined = type == FILE_TYPE_DISK && GetFileInformationByHandle(probe.value(), &info);
  const Status unexamined = examined ? Status::Ok() : LastFailure();
  CloseHandle(probe.value());
  // What Wine shows of a host's device or FIFO, or of a link to one.
  if (type == FILE_TYPE_CHAR) {
    return Status::Of(Status::Kind::Failed,
                      "it leads to a character device, not a file, which is not written through");
  }
  if (type == FILE_TYPE_PIPE) {
    return Status::Of(Status::Kind::Failed,
                      "it leads to a pipe (a FIFO), not a file, which is not written through");
  }
  if (type != FILE_TYPE_DISK) return FromWin32Error(ERROR_NOT_SUPPORTED);
  // What Wine answers for a host's block device.
  if (!examined) return WhileDoing("it cannot be examined as a file is", unexamined);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Entry::Link;
  // The code opening a folder to write it answers, with the true word.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Status::Of(Status::Kind::Failed, "it is a folder, not a file", ERROR_ACCESS_DENIED);
  }
  return Entry::File;
}

// The plain file `name` of `folder` (no reparse point, no folder), open
// with `access`, and what the system tells of it in `info`.
Result<HANDLE> OpenPlainFile(HANDLE folder, const std::wstring& name, DWORD access,
                             BY_HANDLE_FILE_INFORMATION& info) {
  const Result<HANDLE> opened = OpenInFolder(folder, name, access,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  if (!opened.ok()) return opened.status();
  HANDLE file = opened.value();
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(file);
    return FromWin32Error(ERROR_NOT_SUPPORTED);
  }
  return file;
}

// A report that holds the very line already is kept as it is (its links,
// attributes and security with it); only its time is renewed where this run
// may.
bool AlreadyHolds(HANDLE folder, const std::wstring& name, const std::string& bytes) {
  BY_HANDLE_FILE_INFORMATION info{};
  const Result<HANDLE> opened = OpenPlainFile(folder, name, GENERIC_READ, info);
  if (!opened.ok()) return false;
  HANDLE file = opened.value();
  LARGE_INTEGER size{};
  std::string held(bytes.size() + 1, '\0');
  DWORD got = 0;
  const bool same = GetFileSizeEx(file, &size) && size.QuadPart == LONGLONG(bytes.size()) &&
                    ReadFile(file, held.data(), static_cast<DWORD>(held.size()), &got, nullptr) &&
                    got == bytes.size() && held.compare(0, bytes.size(), bytes) == 0;
  CloseHandle(file);
  if (!same) return false;
  const Result<HANDLE> times = OpenPlainFile(folder, name, FILE_WRITE_ATTRIBUTES, info);
  if (times.ok()) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    SetFileTime(times.value(), nullptr, &now, &now);
    CloseHandle(times.value());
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
Status OverwriteInPlace(HANDLE folder, const std::wstring& name, const std::string& bytes,
                        const Status& refusal) {
  BY_HANDLE_FILE_INFORMATION info{};
  const Result<HANDLE> opened = OpenPlainFile(folder, name, GENERIC_WRITE, info);
  if (!opened.ok()) return opened.status();
  HANDLE file = opened.value();
  if (info.nNumberOfLinks != 1) {
    CloseHandle(file);
    return refusal;
  }
  if (!IsEntryOfFolder(file, folder, name).ok()) {
    CloseHandle(file);
    return Status::Of(Status::Kind::Failed,
                      "its folder takes no new file (" + refusal.Reason() +
                          ") and its name leads to another file than the report's own (a "
                          "link), which is not written through");
  }
  Status written = WriteAll(file, bytes);
  if (written.ok() && !SetEndOfFile(file)) written = LastFailure();
  return Closed(file, written);
}

// How long a reader that holds the report open may delay its replacement,
// by the clock: each Sleep lasts a timer tick, 15.6 ms by default.
constexpr ULONGLONG kReaderWaitMilliseconds = 1000;

// What a rename of `file` to the entry `name` of `folder` that succeeded did:
// Wine renames by the paths it keeps as text, so a folder on the report's
// path swapped at that moment sends the file where the path then led. The
// file is left wherever that is: deleting it by that path could remove what
// it replaced.
Status RenamedInFolder(HANDLE file, HANDLE folder, const std::wstring& name) {
  const Status itself = IsEntryOfFolder(file, folder, name);
  if (itself.ok()) return itself;
  return Status::Of(Status::Kind::Failed,
                    "the report's folder changed during the run: the renamed file " +
                        itself.Reason() + ", so the report was not replaced");
}

// Writes the new temporary file `file` and renames it over the entry `name`
// of `folder` in one step while it is still open, both by handle, so that
// what is renamed is what was written and where it goes is the folder that
// was judged, whatever its path has since become; a file that cannot be is
// deleted through its handle. (ReplaceFile would keep the old report's
// security, but Wine's lets a reader see a torn file, and Windows' may fall
// back to copying.) The new file takes the folder's inherited security, as
// any file made there does.
Status WriteAndReplace(HANDLE file, HANDLE folder, const std::wstring& name,
                       const std::string& bytes) {
  Status status = WriteAll(file, bytes);
  // A reader holding the report open (without sharing delete, as most do)
  // refuses the rename for as long as it reads: wait a little for it.
  const ULONGLONG deadline = GetTickCount64() + kReaderWaitMilliseconds;
  while (status.ok()) {
    const Status renamed = RenameInFolder(file, folder, name);
    if (renamed.ok()) return Closed(file, RenamedInFolder(file, folder, name));
    const int error = renamed.code();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
        GetTickCount64() >= deadline) {
      status = renamed;
    } else {
      Sleep(1);
    }
  }
  if (!status.ok()) DeleteWhenClosed(file);
  return Closed(file, status);
}

// Puts `bytes` at the file path `path` (a \\?\ path). The folder is opened
// and judged once; everything after goes through that handle.
Status ReplaceFileReport(const std::wstring& path, const std::string& bytes) {
  const LastName<std::wstring> split = SplitLastName(path, L'\\');
  const std::wstring& name = split.name;
  if (name.empty() || name == L"." || name == L"..") return FromWin32Error(ERROR_INVALID_NAME);
  const Result<HANDLE> opened = OpenFolderItself(split.Parent());
  if (!opened.ok()) {
    // A missing folder, a link, a swap: told as they are; anything else
    // with what was being done.
    const int error = opened.status().code();
    if (error == 0 || error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED) {
      return opened.status();
    }
    return WhileDoing("its folder cannot be opened", opened.status());
  }
  HeldFolder held;
  held.Hold(opened.value());
  const HANDLE folder = opened.value();
  const Result<Entry> found = WhatIsAt(folder, name);
  if (!found.ok()) return found.status();
  const Entry entry = found.value();
  // Also when nothing is written: a report that holds the line already
  // would otherwise keep what killed runs left beside it for good.
  RemoveStaleTempFiles(folder);
  // A link is replaced, never written through.
  if (entry == Entry::File && AlreadyHolds(folder, name, bytes)) return Status::Ok();
  const Result<HANDLE> temp = MakeTempFile(folder);
  if (temp.ok()) return WriteAndReplace(temp.value(), folder, name, bytes);
  // A disk that takes no more data leaves the old report whole: only a
  // folder where no file can be made sends the line into the old one.
  if (entry == Entry::File && TakesNoNewFile(temp.status())) {
    return OverwriteInPlace(folder, name, bytes, temp.status());
  }
  return temp.status();
}

}  // namespace

Status ReplaceReport(const std::string& path, const std::string& text) {
  SetLastError(ERROR_SUCCESS);
  const std::string bytes = InTextMode(text);
  const Result<ReportTarget> target = ReportTargetOf(path);
  if (!target.ok()) return target.status();
  return target.value().device ? WriteToDevice(target.value().path, bytes)
                               : ReplaceFileReport(target.value().path, bytes);
}
