/*
 * Makes the report's folder where it is missing, then opens it and judges it through that one
 * handle, so the folder that was examined is the one being held. The handle passes to the caller's
 * HeldFolder before the checks, which leaves closing it to that object on success and failure
 * alike. The judgement rests on the owner and on each allowing entry of the access list, and a
 * refusal carries the account and access mask behind it.
 */
#include "report/ReportFolderWin32.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/SystemErrorWin32.h"
#include "platform/TokenWin32.h"
#include "platform/WideTextWin32.h"

namespace {

// The fallback keeps a message readable where the name cannot be converted.
std::string Narrow(const std::wstring& wide) {
  std::string text;
  return WideToUtf8(wide, text) ? text : "(a name that is not valid Unicode)";
}

// What failed, with the system's reason and code for it.
Status Failure(const std::string& what, DWORD error) {
  return Status::Of(Status::Kind::Failed, what + ": " + SystemErrorText(error),
                    static_cast<int>(error));
}

// "S-1-5-32-545 (BUILTIN\Users)", or the SID alone when it names no account.
std::string Describe(PSID sid) {
  std::string text = "an unreadable SID";
  wchar_t* sidText = nullptr;
  if (ConvertSidToStringSidW(sid, &sidText)) {
    text = Narrow(sidText);
    // The system allocated the string, and LocalFree is its matching release.
    LocalFree(sidText);
  }
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  // A name or domain that does not fit in 256 characters fails the lookup too, and the SID then
  // stands alone.
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    // Some accounts have no domain, and the backslash is left out for them, as in "S-1-1-0
    // (Everyone)".
    text += " (" + (domainSize > 0 ? Narrow(domain) + "\\" : "") + Narrow(name) + ")";
  }
  return text;
}

// What anyone but SYSTEM and Administrators may have: list, read and pass.
constexpr ACCESS_MASK kReadOnly = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

std::string Hex(ACCESS_MASK mask) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(mask));
  return text;
}

}  // namespace

// Denials only take rights away, so only what is allowed counts, inherit-only
// entries too: they become the report's own security.
Status FolderTrust(PSECURITY_DESCRIPTOR security, PSID self) {
  const auto untrusted = [](const std::string& why) {
    return Status::Of(Status::Kind::Failed, why);
  };
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  // Both calls return pointers into `security`, so owner and dacl are not freed here and last only
  // as long as it does.
  if (!GetSecurityDescriptorOwner(security, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted)) {
    return untrusted("its security cannot be read: " + SystemErrorText(GetLastError()));
  }
  if (owner == nullptr || !IsTrustedAccount(owner, self)) {
    return untrusted("it is owned by " + (owner ? Describe(owner) : std::string("no one")) +
                     ", not by SYSTEM, Administrators or the account this runs as");
  }
  // A missing or null list grants everyone full access. An empty list is the opposite: it grants
  // nothing, and passes the loop below without a turn.
  if (!present || dacl == nullptr)
    return untrusted("it has no access list, so everyone may change it");
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
      return untrusted("its access list cannot be read: " + SystemErrorText(GetLastError()));
    }
    if (header->AceType == ACCESS_DENIED_ACE_TYPE ||
        header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE) {
      continue;
    }
    // Other types may place their fields differently, so the cast below holds only for these two.
    // A callback entry begins like a plain one, and its condition is not evaluated: it counts as
    // if it always applied.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      return untrusted("its access list holds an entry of type " + std::to_string(header->AceType) +
                       " that allows what cannot be told");
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    // SidStart is the first word of a SID stored inside the entry, so its address is the SID's.
    PSID sid = &ace->SidStart;
    ACCESS_MASK mask = ace->Mask;
    // Generic bits lie outside kReadOnly, so without this a mere GENERIC_READ would count as a
    // right to change the folder.
    MapGenericMask(&mask, &mapping);
    // For example, 0x1301BF leaves 0x10116 once the bits of kReadOnly (0x1200A9) are removed,
    // which includes deleting and writing, so only a trusted account may hold it. 0x1200A9 itself
    // leaves 0 and is open to anyone.
    if ((mask & ~kReadOnly) != 0 && !IsTrustedAccount(sid, self)) {
      return untrusted("it lets " + Describe(sid) + " change what it holds (access " +
                       Hex(ace->Mask) + ")");
    }
  }
  return Status::Ok();
}

namespace {

// Makes the folder with its security; one that is already there is left as
// it is, to be judged as it is.
Status MakeIfMissing(const std::wstring& path) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kReportFolderSecurity, SDDL_REVISION_1,
                                                            &security, nullptr)) {
    return Failure("the folder's security cannot be made", GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  // Only the last folder of the path is made; a missing parent is a failure.
  const bool made = CreateDirectoryW(path.c_str(), &attributes);
  // Read before LocalFree, which may change the last error.
  const DWORD error = GetLastError();
  LocalFree(security);
  // A file of that name also gives ERROR_ALREADY_EXISTS; HoldReportFolder refuses it once it is
  // open.
  if (made || error == ERROR_ALREADY_EXISTS) return Status::Ok();
  return Failure(Narrow(path) + " cannot be made", error);
}

}  // namespace

HeldFolder::~HeldFolder() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

// Takes ownership of `handle`, and closes the one held before.
void HeldFolder::Hold(void* handle) {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = handle;
}

Status HoldReportFolder(const std::wstring& path, HeldFolder& held) {
  const Status made = MakeIfMissing(path);
  if (!made.ok()) return made;
  const std::string name = Narrow(path);
  // No sharing of delete: while this is open the folder stays where it is.
  HANDLE folder = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return Failure(name + " cannot be opened", GetLastError());
  held.Hold(folder);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder, &info)) {
    return Failure(name + " cannot be examined", GetLastError());
  }
  // The open did not follow a link, so these attributes are the link's own. Testing this before
  // the folder bit lets a link to a file be reported as a link.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Status::Of(Status::Kind::Failed,
                      name +
                          " is a link (a reparse point), not a folder of its own; "
                          "it is not trusted with the report");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Status::Of(Status::Kind::Failed, name + " is a file, not a folder");
  }
  PSECURITY_DESCRIPTOR security = nullptr;
  const DWORD read = GetSecurityInfo(folder, SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &security);
  // GetSecurityInfo returns its error directly, so GetLastError is not asked.
  if (read != ERROR_SUCCESS) return Failure("the security of " + name + " cannot be read", read);
  // The account this program runs as; where it cannot be told, only SYSTEM
  // and the Administrators are trusted.
  Result<std::vector<BYTE>> account = ThisProcessToken(TokenUser);
  std::vector<BYTE> self = account.ok() ? account.value() : std::vector<BYTE>{};
  // A null `self` leaves FolderTrust without an account of this run to accept.
  const Status trust = FolderTrust(security, self.empty() ? nullptr : SidIn(self));
  LocalFree(security);
  if (!trust.ok()) {
    return Status::Of(Status::Kind::Failed,
                      name + " is not trusted with the report: " + trust.Reason() +
                          " (remove the folder, and the service makes it anew with its own "
                          "security)");
  }
  return Status::Ok();
}
