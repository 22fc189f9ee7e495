// GUID services for POSIX: what the COM services do on Windows, built on the
// kernel's random source.
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "serial/GuidServices.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; false on any non-hex character.
bool ReadHex(const std::string& text, std::size_t pos, int digits, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int digit = HexValue(text[pos + i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

class PosixGuidServices : public GuidServices {
 public:
  HResult CreateGuid(GUID& guid) override {
    unsigned char bytes[sizeof(GUID)];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return kFailed;
    std::memcpy(&guid, bytes, sizeof guid);
    // Version 4 (random) and the RFC 4122 variant, as the Windows maker sets them.
    guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFFu) | 0x4000u);
    guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3Fu) | 0x80u);
    return kSucceeded;
  }

  HResult GuidToText(const GUID& guid, std::string& text) override {
    char buffer[39];
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    text.assign(buffer, 38);
    return kSucceeded;
  }

  HResult TextToGuid(const std::string& text, GUID& guid) override {
    if (text.size() != 38 || text[0] != '{' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-' || text[37] != '}') {
      return kFailed;
    }
    std::uint32_t value;
    if (!ReadHex(text, 1, 8, value)) return kFailed;
    guid.Data1 = value;
    if (!ReadHex(text, 10, 4, value)) return kFailed;
    guid.Data2 = static_cast<std::uint16_t>(value);
    if (!ReadHex(text, 15, 4, value)) return kFailed;
    guid.Data3 = static_cast<std::uint16_t>(value);
    static constexpr std::size_t kData4Pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
      if (!ReadHex(text, kData4Pos[i], 2, value)) return kFailed;
      guid.Data4[i] = static_cast<std::uint8_t>(value);
    }
    return kSucceeded;
  }
};

}  // namespace

GuidServices& SystemGuidServices() {
  static PosixGuidServices services;
  return services;
}
