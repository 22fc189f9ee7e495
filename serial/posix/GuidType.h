#pragma once

#include <cstdint>

// The 16-byte GUID record, laid out as the Windows type so that values and
// tests mean the same on both builds.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

static_assert(sizeof(GUID) == 16);
