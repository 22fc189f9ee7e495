#include "platform/FolderFilesWin32.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/SystemErrorWin32.h"

namespace {

template <typename Function>
Function FromNtdll(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                          PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                          ULONG, PVOID, ULONG);
using NtSetInformationFileCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);
using NtQueryDirectoryFileCall = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK,
                                                  PVOID, ULONG, int, BOOLEAN, PUNICODE_STRING,
                                                  BOOLEAN);
using RtlNtStatusToDosErrorCall = ULONG(NTAPI*)(NTSTATUS);

// The information classes used here, as ntdll numbers them.
constexpr int kFileDirectoryInformation = 1;
constexpr int kFileIdBothDirectoryInformation = 37;
constexpr int kFileRenameInformation = 10;
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);

// An NTSTATUS told as the Win32 error it stands for, as every other failure is.
Status FromNtStatus(NTSTATUS status) {
  const auto toDos = FromNtdll<RtlNtStatusToDosErrorCall>("RtlNtStatusToDosError");
  return FromWin32Error(toDos != nullptr ? toDos(status) : ERROR_GEN_FAILURE);
}

Status Missing(const char* call) {
  return Status::Of(Status::Kind::Failed, std::string("ntdll has no ") + call);
}

// A counted string over `text`, which must outlive it.
UNICODE_STRING Counted(const std::wstring& text) {
  UNICODE_STRING counted;
  counted.Buffer = const_cast<PWSTR>(text.c_str());
  counted.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  counted.MaximumLength = counted.Length;
  return counted;
}

// What FileDirectoryInformation gives for each entry, as ntdll lays it out.
struct DirectoryEntry {
  ULONG nextEntryOffset;
  ULONG fileIndex;
  LARGE_INTEGER times[4];
  LARGE_INTEGER endOfFile;
  LARGE_INTEGER allocationSize;
  ULONG fileAttributes;
  ULONG fileNameLength;
  WCHAR fileName[1];
};

}  // namespace

Result<HANDLE> OpenInFolder(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                            ULONG share, ULONG disposition, ULONG options) {
  const auto create = FromNtdll<NtCreateFileCall>("NtCreateFile");
  if (create == nullptr) return Missing("NtCreateFile");
  // Too long a name for a counted string is no name a file system takes.
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return FromWin32Error(ERROR_FILENAME_EXCED_RANGE);
  UNICODE_STRING counted = Counted(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  const NTSTATUS status =
      create(&file, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
             disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return FromNtStatus(status);
  return file;
}

Status RenameInFolder(HANDLE file, HANDLE folder, const std::wstring& name) {
  // Not SetFileInformationByHandle: Wine's takes the name for a path of the
  // current folder, and so refuses a root folder with it.
  const auto set = FromNtdll<NtSetInformationFileCall>("NtSetInformationFile");
  if (set == nullptr) return Missing("NtSetInformationFile");
  const std::size_t nameBytes = name.size() * sizeof(wchar_t);
  std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = folder;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, name.data(), nameBytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = set(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                              kFileRenameInformation);
  return status < 0 ? FromNtStatus(status) : Status::Ok();
}

Status DeleteWhenClosed(HANDLE file) {
  FILE_DISPOSITION_INFO gone{TRUE};
  if (SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone)) {
    return Status::Ok();
  }
  return LastWin32Failure("the file cannot be deleted");
}

Status ForEachEntry(HANDLE folder, const std::wstring& prefix,
                    const std::function<bool(const std::wstring&, DWORD)>& visit) {
  const auto query = FromNtdll<NtQueryDirectoryFileCall>("NtQueryDirectoryFile");
  if (query == nullptr) return Missing("NtQueryDirectoryFile");
  const std::wstring pattern = prefix + L"*";
  UNICODE_STRING mask = Counted(pattern);
  // Aligned as the entries it holds must be.
  std::vector<ULONGLONG> buffer(8192);
  for (BOOLEAN first = TRUE;; first = FALSE) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        query(folder, nullptr, nullptr, nullptr, &io, buffer.data(),
              static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)), kFileDirectoryInformation,
              FALSE, first ? &mask : nullptr, first);
    if (status == kNoMoreFiles || (first && status == kNoSuchFile)) return Status::Ok();
    if (status < 0) return FromNtStatus(status);
    const char* at = reinterpret_cast<const char*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(at);
      const std::wstring name(entry->fileName, entry->fileNameLength / sizeof(wchar_t));
      // The mask is matched without regard to case: the prefix is exact.
      if (name.compare(0, prefix.size(), prefix) == 0 && !visit(name, entry->fileAttributes)) {
        return Status::Ok();
      }
      if (entry->nextEntryOffset == 0) break;
      at += entry->nextEntryOffset;
    }
  }
}

Result<ListedEntry> LookUpEntry(HANDLE folder, const std::wstring& name) {
  const auto query = FromNtdll<NtQueryDirectoryFileCall>("NtQueryDirectoryFile");
  if (query == nullptr) return Missing("NtQueryDirectoryFile");
  // A name with a pattern's characters would match others than itself.
  if (name.empty() || name.find_first_of(L"*?<>\"") != std::wstring::npos) {
    return FromWin32Error(ERROR_INVALID_NAME);
  }
  // A handle of its own, on the folder itself (the empty name): a handle
  // keeps the pattern of its first listing, whatever a later one asks for.
  const Result<HANDLE> listing = OpenInFolder(
      folder, L"", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      FILE_OPEN, FILE_DIRECTORY_FILE);
  if (!listing.ok()) return listing.status();
  UNICODE_STRING mask = Counted(name);
  // One entry, with its longest name: aligned as the entry must be.
  std::vector<ULONGLONG> buffer((sizeof(FILE_ID_BOTH_DIR_INFO) + 65536) / sizeof(ULONGLONG));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = query(listing.value(), nullptr, nullptr, nullptr, &io, buffer.data(),
                                static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)),
                                kFileIdBothDirectoryInformation, TRUE, &mask, TRUE);
  CloseHandle(listing.value());
  if (status == kNoSuchFile || status == kNoMoreFiles) return FromWin32Error(ERROR_FILE_NOT_FOUND);
  if (status < 0) return FromNtStatus(status);
  const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data());
  ListedEntry listed;
  listed.fileId = static_cast<ULONGLONG>(entry->FileId.QuadPart);
  listed.attributes = entry->FileAttributes;
  return listed;
}
