#pragma once

#include <string>

#include "serial/Clock.h"
#include "serial/Guid.h"
#include "serial/GuidServices.h"

// The one serial number of a run, with the report path and the message of
// the last failure any operation on it recorded.
class CSerialNo {
 public:
  GUID Guid{};  // plain (unscrambled) form; meaningful once loaded or generated
  std::string OutputFile;
  std::string ErrorText;
};

// Fills Guid with a new shaped serial number: a system GUID, or the seeded
// fallback draws when the system cannot make one. Cannot fail.
void GenerateSerialNumber(CSerialNo& record, GuidServices& services = SystemGuidServices(),
                          Clock& clock = SystemClock());

// Overwrites every field from pseudo-random draws seeded with the time of day,
// each bounded so that adding its scramble addend never wraps.
void MakeFallbackGuid(GUID& guid, Clock& clock = SystemClock());

// Rounds Data1..Data3 down to multiples of M1..M3 and sets the marker bytes.
void ShapeSerialNumber(GUID& guid);
