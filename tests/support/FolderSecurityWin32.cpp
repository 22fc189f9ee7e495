// Reads or sets the security of a file or folder as SDDL (owner, group and
// access list), for tests of what Wine stores but does not enforce.
// Usage: folder-security get PATH | folder-security set PATH SDDL
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr SECURITY_INFORMATION kParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

int Get(const wchar_t* path) {
  DWORD size = 0;
  GetFileSecurityW(path, kParts, nullptr, 0, &size);
  auto* security = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, size));
  wchar_t* text = nullptr;
  if (size == 0 || !GetFileSecurityW(path, kParts, security, size, &size) ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(security, SDDL_REVISION_1, kParts,
                                                            &text, nullptr)) {
    std::fprintf(stderr, "cannot read the security of %ls: error %lu\n", path, GetLastError());
    return 1;
  }
  std::printf("%ls\n", text);
  LocalFree(text);
  LocalFree(security);
  return 0;
}

int Set(const wchar_t* path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &security,
                                                            nullptr) ||
      !SetFileSecurityW(path, kParts, security)) {
    std::fprintf(stderr, "cannot set the security of %ls: error %lu\n", path, GetLastError());
    return 1;
  }
  LocalFree(security);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc == 3 && std::wcscmp(argv[1], L"get") == 0) return Get(argv[2]);
  if (argc == 4 && std::wcscmp(argv[1], L"set") == 0) return Set(argv[2], argv[3]);
  std::fputs("usage: folder-security get PATH | folder-security set PATH SDDL\n", stderr);
  return 2;
}
