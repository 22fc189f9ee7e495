#pragma once

#include <cstdint>
#include <string>

#include "serial/Guid.h"

// Failure codes follow the platform's HRESULT: negative means failure.
using HResult = std::int32_t;
inline constexpr HResult kSucceeded = 0;
inline constexpr HResult kFailed = static_cast<HResult>(0x80004005u);  // E_FAIL
inline bool Failed(HResult result) { return result < 0; }

// The system's GUID services, abstract so that tests can make them fail.
class GuidServices {
 public:
  virtual ~GuidServices() = default;
  // Fills `guid` with a fresh random GUID.
  virtual HResult CreateGuid(GUID& guid) = 0;
  // Writes the 38-character braced text, upper-case hex.
  virtual HResult GuidToText(const GUID& guid, std::string& text) = 0;
  // Parses braced 8-4-4-4-12 text; anything else is rejected.
  virtual HResult TextToGuid(const std::string& text, GUID& guid) = 0;
};

// The platform's services (one implementation file per platform).
GuidServices& SystemGuidServices();
