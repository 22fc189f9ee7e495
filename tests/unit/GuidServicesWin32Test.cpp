// What reaches OLE32's parser: braced text that names a class must not pass
// as a serial number.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include "serial/Exceptions.h"
#include "serial/GuidText.h"

namespace {

constexpr char kClassName[] = "{ZZZZZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZZZZZZZZZ}";
constexpr wchar_t kClassNameWide[] = L"{ZZZZZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZZZZZZZZZ}";
constexpr char kClsid[] = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";

// A class registered under a braced name that is not hex, as anyone who may
// write HKEY_CLASSES_ROOT could register it.
class BracedClassName : public ::testing::Test {
 protected:
  BracedClassName() {
    const std::string key = std::string(kClassName) + "\\CLSID";
    HKEY created;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &created, nullptr) == ERROR_SUCCESS) {
      RegSetValueExA(created, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kClsid),
                     sizeof kClsid);
      RegCloseKey(created);
    }
  }
  ~BracedClassName() override { RegDeleteTreeA(HKEY_CLASSES_ROOT, kClassName); }
};

TEST_F(BracedClassName, IsNotAGuidValue) {
  CLSID looked{};
  ASSERT_TRUE(SUCCEEDED(CLSIDFromString(kClassNameWide, &looked)))
      << "the system's parser did not take the class name: nothing is tested";
  GUID guid{};
  try {
    BracedTextToGuid(kClassName, guid);
    FAIL() << "a class name passed as a GUID value";
  } catch (const EConvertError& error) {
    EXPECT_EQ(error.Message(), std::string("'") + kClassName + "' is not a valid GUID value");
  }
}

}  // namespace
