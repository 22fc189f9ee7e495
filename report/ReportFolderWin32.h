#pragma once

#include <windows.h>

#include <string>

#include "platform/Status.h"

// The boot report's folder: SYSTEM and Administrators have full control,
// Users may list and read it but create nothing in it, so that no one can
// plant a name beside the report (as anyone can in ProgramData itself). The
// MSI gives the folder this security; the service makes it so when missing.
inline constexpr wchar_t kReportFolderSecurity[] =
    L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// The folder open while the report is written into it: it cannot be renamed,
// deleted or swapped for another until this is gone.
class HeldFolder {
 public:
  HeldFolder() = default;
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  void Hold(void* handle);

 private:
  void* handle_ = nullptr;
};

// Makes the folder `path` with the security above when nothing is there,
// then opens it (never through a link) and trusts it only as
// FolderTrust does. The reason names what is wrong and who may change it.
Status HoldReportFolder(const std::wstring& path, HeldFolder& held);

// Ok when `security` leaves a folder to SYSTEM, Administrators and `self`
// (the account this program runs as, SYSTEM for the service): one of them
// owns it and no one else may change anything in it or in what it holds.
// Otherwise what is wrong, naming who may change it.
Status FolderTrust(PSECURITY_DESCRIPTOR security, PSID self);
