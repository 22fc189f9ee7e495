// GUID services for Windows: the COM services of OLE32.
#include <objbase.h>
#include <windows.h>

#include <vector>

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
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::vector<char> narrow(size > 0 ? size : 1);
    const int written =
        WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow.data(), size, nullptr, nullptr);
    CoTaskMemFree(wide);
    if (written <= 0) return E_FAIL;
    text.assign(narrow.data());
    return S_OK;
  }

  HResult TextToGuid(const std::string& text, GUID& guid) override {
    // Anything else would be looked up as a class name, so a stored program
    // name, or braced text naming a class, could pass as a serial number.
    if (!IsBracedGuidText(text)) return CO_E_CLASSSTRING;
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0) return CO_E_CLASSSTRING;
    std::vector<wchar_t> wide(size);
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), size);
    return CLSIDFromString(wide.data(), &guid);
  }
};

}  // namespace

GuidServices& SystemGuidServices() {
  static Win32GuidServices services;
  return services;
}
