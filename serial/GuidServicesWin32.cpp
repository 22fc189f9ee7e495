// GUID services for Windows: the COM services of OLE32.
#include <objbase.h>
#include <windows.h>

#include "platform/WideTextWin32.h"
#include "serial/BracedGuidForm.h"
#include "serial/GuidServices.h"

namespace {

class Win32GuidServices : public GuidServices {
 public:
  HResult CreateGuid(GUID& guid) override { return CoCreateGuid(&guid); }

  HResult GuidToText(const GUID& guid, std::string& text) override {
    LPOLESTR wide = nullptr;
    const HRESULT result = StringFromCLSID(guid, &wide);
    if (FAILED(result)) return result;
    const bool converted = WideToUtf8(wide, text);
    CoTaskMemFree(wide);
    return converted ? S_OK : E_FAIL;
  }

  HResult TextToGuid(const std::string& text, GUID& guid) override {
    // Anything else would be looked up as a class name, so a stored program
    // name, or braced text naming a class, could pass as a serial number.
    if (!IsBracedGuidText(text)) return CO_E_CLASSSTRING;
    std::wstring wide;
    if (!Utf8ToWide(text, wide)) return CO_E_CLASSSTRING;
    return CLSIDFromString(wide.c_str(), &guid);
  }
};

}  // namespace

GuidServices& SystemGuidServices() {
  static Win32GuidServices services;
  return services;
}
