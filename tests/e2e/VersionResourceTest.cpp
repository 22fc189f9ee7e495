// Reads the version resource and the application manifest back from the
// built serialno.exe, as Windows' file properties and loader do.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "tests/support/Process.h"

namespace {

TEST(VersionResource, TellsWhatTheFileIs) {
  const std::string program = ProgramBesideTests("serialno");
  DWORD ignored = 0;
  // A size of 0 means the file has no version resource, so the test stops here before it allocates
  // a buffer or queries one.
  const DWORD size = GetFileVersionInfoSizeA(program.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource in " << program;
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(program.c_str(), 0, size, info.data()));

  const struct {
    const char* name;
    std::string expected;
  } strings[] = {
      {"ProductName", "serialno"},          {"FileDescription", SERIALNO_DESCRIPTION},
      {"FileVersion", SERIALNO_VERSION},    {"ProductVersion", SERIALNO_VERSION},
      {"OriginalFilename", "serialno.exe"},
      {"CompanyName", "The serialno developers"},
      {"LegalCopyright", "Copyright (c) 2026 The serialno developers"},
  };
  for (const auto& s : strings) {
    char* value = nullptr;
    UINT length = 0;
    // The block name is a language and a code page in hex: 0409 is US English, 04B0 is 1200,
    // Unicode. Strings stored under another pair would not be found.
    const std::string query = std::string("\\StringFileInfo\\040904B0\\") + s.name;
    // On success `value` points into `info` rather than to a copy, so the buffer must outlive it.
    ASSERT_TRUE(
        VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << s.name;
    EXPECT_EQ(std::string(value), s.expected) << s.name;
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each DWORD packs two 16-bit parts, high part first: version 1.2.3 gives 0x00010002 here and
  // 0x00030000 below, so the fourth part must be 0.
  EXPECT_EQ(fixed->dwFileVersionMS, (SERIALNO_VERSION_MAJOR << 16u) | SERIALNO_VERSION_MINOR);
  EXPECT_EQ(fixed->dwFileVersionLS, SERIALNO_VERSION_PATCH << 16u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(ApplicationManifest, AsksForWhatTheProgramNeeds) {
  const std::string program = ProgramBesideTests("serialno");
  // Mapped as data, the program's resources can be read without running any of its code.
  HMODULE image = LoadLibraryExA(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(image, nullptr);
  HRSRC found = FindResourceA(image, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr) << "no manifest in " << program;
  const char* bytes = static_cast<const char*>(LockResource(LoadResource(image, found)));
  // Resource bytes carry no terminating null, so the length comes from SizeofResource. The copy
  // must precede FreeLibrary, which unmaps `bytes`.
  const std::string manifest(bytes, SizeofResource(image, found));
  FreeLibrary(image);
  for (const char* wanted : {
           "<requestedExecutionLevel level=\"asInvoker\"",
           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
           ">true</longPathAware>",
           ">UTF-8</activeCodePage>",
       }) {
    // Matching is by exact fragment, so a change in spacing or attribute order also fails.
    EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
  }
}

}  // namespace
