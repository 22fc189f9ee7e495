#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <string>

#include "report/ReportFolderWin32.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr SECURITY_INFORMATION kParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The folder's security as SDDL, read back as any tool reads it.
std::wstring SecurityOf(const std::wstring& path) {
  DWORD size = 0;
  GetFileSecurityW(path.c_str(), kParts, nullptr, 0, &size);
  std::string buffer(size, '\0');
  wchar_t* text = nullptr;
  if (size == 0 || !GetFileSecurityW(path.c_str(), kParts, buffer.data(), size, &size) ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer.data(), SDDL_REVISION_1, kParts,
                                                            &text, nullptr)) {
    return L"unreadable";
  }
  std::wstring sddl = text;
  LocalFree(text);
  return sddl;
}

bool SetSecurity(const std::wstring& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &security,
                                                            nullptr)) {
    return false;
  }
  const bool set = SetFileSecurityW(path.c_str(), kParts, security);
  LocalFree(security);
  return set;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A missing folder is made with its security: read back, it is what that
// security reads back as when set by hand (Wine keeps of it only what its
// file modes carry), and not what a folder made without it gets.
TEST(ReportFolderWin32, AMissingFolderIsMadeWithItsOwnSecurity) {
  TempFolder parent;
  const std::wstring byHand = Wide(parent / "by-hand");
  const std::wstring plain = Wide(parent / "plain");
  ASSERT_TRUE(CreateDirectoryW(byHand.c_str(), nullptr) && CreateDirectoryW(plain.c_str(), nullptr));
  ASSERT_TRUE(SetSecurity(byHand, kReportFolderSecurity));
  ASSERT_NE(SecurityOf(byHand), SecurityOf(plain));

  const std::wstring folder = Wide(parent / "serialno");
  HeldFolder held;
  const Status status = HoldReportFolder(folder, held);
  ASSERT_TRUE(status.ok()) << status.Reason();
  EXPECT_EQ(SecurityOf(folder), SecurityOf(byHand));
}

// While held, the folder cannot be renamed away and another put in its place.
TEST(ReportFolderWin32, AHeldFolderStaysWhereItIs) {
  TempFolder parent;
  const std::wstring probe = Wide(parent / "probe");
  ASSERT_TRUE(CreateDirectoryW(probe.c_str(), nullptr));
  HANDLE open = CreateFileW(probe.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool enforced = !MoveFileW(probe.c_str(), Wide(parent / "probe-moved").c_str());
  CloseHandle(open);
  if (!enforced) GTEST_SKIP() << Missing(Prerequisite::OpenFolderStays);

  const std::wstring folder = Wide(parent / "serialno");
  {
    HeldFolder held;
    ASSERT_TRUE(HoldReportFolder(folder, held).ok());
    EXPECT_FALSE(MoveFileW(folder.c_str(), Wide(parent / "moved").c_str()));
  }
  EXPECT_TRUE(MoveFileW(folder.c_str(), Wide(parent / "moved").c_str()));
}

// A folder someone else made or loosened is told, not trusted; what only
// takes rights away, or gives them to SYSTEM, Administrators or the account
// the service runs as, is fine.
TEST(ReportFolderWin32, OnlyAFolderLeftToSystemAndAdministratorsIsTrusted) {
  const std::wstring self = L"S-1-5-21-1-2-3-1001";
  const struct {
    std::wstring security;
    const char* told;  // nullptr: trusted
  } cases[] = {
      {kReportFolderSecurity, nullptr},
      {L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", nullptr},
      {L"O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;GRGX;;;BU)(D;OICI;FA;;;WD)", nullptr},
      {L"O:" + self + L"D:(A;OICI;FA;;;" + self + L")", nullptr},
      {L"O:BUD:PAI(A;OICI;FA;;;SY)", "owned by S-1-5-32-545"},
      {L"O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;0x1200ab;;;BU)", "lets S-1-5-32-545"},
      {L"O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;GW;;;AU)", "lets S-1-5-11"},
      {L"O:SYD:PAI(A;OICI;FA;;;SY)(A;OICIIO;FA;;;WD)", "lets S-1-1-0"},
      {L"O:SYD:PAI(A;OICI;FA;;;SY)(A;;WD;;;BU)", "lets S-1-5-32-545"},
  };
  PSID selfSid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(self.c_str(), &selfSid));
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR security = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.security.c_str(), SDDL_REVISION_1, &security, nullptr));
    const Status trust = FolderTrust(security, selfSid);
    LocalFree(security);
    if (c.told == nullptr) {
      EXPECT_TRUE(trust.ok()) << trust.Reason();
    } else {
      EXPECT_FALSE(trust.ok());
      EXPECT_NE(trust.Reason().find(c.told), std::string::npos) << trust.Reason();
    }
  }
  // No access list at all (made by hand: not every SDDL parser makes one).
  SECURITY_DESCRIPTOR open{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&open, selfSid, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  EXPECT_NE(FolderTrust(&open, selfSid).Reason().find("no access list"), std::string::npos);
  LocalFree(selfSid);
}

// On a real folder: told with the folder's name, and left as it is.
TEST(ReportFolderWin32, ALoosenedFolderIsToldAndLeftAsItIs) {
  TempFolder parent;
  const std::wstring folder = Wide(parent / "serialno");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(SetSecurity(folder, L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)"));
  const std::wstring before = SecurityOf(folder);
  HeldFolder held;
  const Status status = HoldReportFolder(folder, held);
  EXPECT_FALSE(status.ok());
  const std::string told =
      (parent / "serialno") + " is not trusted with the report: it lets S-1-1-0";
  EXPECT_NE(status.Reason().find(told), std::string::npos) << status.Reason();
  EXPECT_EQ(SecurityOf(folder), before);
}

// A file, or a link in the folder's place, is not the folder.
TEST(ReportFolderWin32, AFileOrALinkInItsPlaceIsRefused) {
  TempFolder parent;
  const std::wstring file = Wide(parent / "file");
  WriteFileBytes(parent / "file", "x");
  HeldFolder held;
  const Status onFile = HoldReportFolder(file, held);
  EXPECT_FALSE(onFile.ok());
  EXPECT_NE(onFile.Reason().find("is a file"), std::string::npos) << onFile.Reason();

  const std::wstring target = Wide(parent / "elsewhere");
  const std::wstring link = Wide(parent / "serialno");
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  ASSERT_TRUE(SetSecurity(target, kReportFolderSecurity));
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << Missing(Prerequisite::Symlinks, "error " + std::to_string(GetLastError()));
  }
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << Missing(Prerequisite::LinksShownAsLinks);
  }
  const Status onLink = HoldReportFolder(link, held);
  EXPECT_FALSE(onLink.ok());
  EXPECT_NE(onLink.Reason().find("is a link"), std::string::npos) << onLink.Reason();
}

}  // namespace
