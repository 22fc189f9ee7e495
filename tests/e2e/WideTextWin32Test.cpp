// What has no exact UTF-8 form reaches the Windows program only as UTF-16: a
// lone surrogate in a command-line argument or in the stored value. Neither
// may become a look-alike of something else.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/WideTextWin32.h"
#include "tests/support/Process.h"
#include "tests/support/StoreFixture.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr DWORD kRunLimitMilliseconds = 60000;
const std::regex kSerialLine("SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\r\n");

class WideTextWin32Test : public ::testing::Test {
 protected:
  // Runs the program with a UTF-16 command line, as a Windows shell passes it;
  // returns its status, with standard error in `errors`.
  int Run(const std::wstring& argument, std::string& errors) {
    std::wstring program;
    Utf8ToWide(ProgramBesideTests("serialno"), program);
    std::wstring commandLine = L"\"" + program + L"\" \"" + argument + L"\"";
    std::wstring errorsPath;
    Utf8ToWide(folder / "stderr", errorsPath);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE err = CreateFileW(errorsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::wstring workingFolder = folder.Path().wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const bool created = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                        TRUE, 0, nullptr, workingFolder.c_str(), &startup,
                                        &process);
    CloseHandle(err);
    if (!created) return -1;
    // A run that hangs fails here rather than holding up the suite.
    if (WaitForSingleObject(process.hProcess, kRunLimitMilliseconds) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 255);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    errors = ReadFileBytes(folder / "stderr");
    return static_cast<int>(status);
  }

  StoreFixture store;
  TempFolder folder;
};

TEST_F(WideTextWin32Test, AnArgumentWithALoneSurrogateIsRefused) {
  std::string errors;
  EXPECT_EQ(Run(L"report-\xD800.txt", errors), 3);
  EXPECT_EQ(errors,
            "serialno: argument 1 is not valid Unicode text: no file can be named by it; nothing "
            "was done.\r\n");
  EXPECT_FALSE(store.KeyExists()) << "a run that could name no report stored a number";
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    EXPECT_EQ(entry.path().filename(), "stderr") << "a look-alike report was written";
  }
}

TEST_F(WideTextWin32Test, AStoredValueWithALoneSurrogateIsRejectedAndReplaced) {
  // The stored text of a serial number with its last digit a lone surrogate:
  // best-fit would make it '?', exact conversion has nothing for it.
  std::wstring stored = L"{0123ABCD-4567-89EF-0123-456789ABCDE\xDC00}";
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MICROSOFT\\KIRV", 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, L"EncodedSerialNumber", 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(stored.c_str()),
                 static_cast<DWORD>((stored.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);

  std::string errors;
  EXPECT_EQ(Run(L"report.txt", errors), 2) << errors;
  EXPECT_EQ(ReadFileBytes(folder / "report.txt"),
            "Generate Serial Number Error > '{0123ABCD-4567-89EF-0123-456789ABCDE\\xEF\\xBF\\xBD}' "
            "is not a valid GUID value\r\n");
  EXPECT_EQ(Run(L"report.txt", errors), 0) << errors;
  EXPECT_TRUE(std::regex_match(ReadFileBytes(folder / "report.txt"), kSerialLine));
}

}  // namespace
