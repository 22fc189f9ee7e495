// GUID services for POSIX: what the COM services do on Windows, built on the
// kernel's random source.
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "serial/BracedGuidForm.h"
#include "serial/GuidServices.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// `digits` hex digits at text[pos], already checked to be hex.
std::uint32_t Hex(const std::string& text, std::size_t pos, int digits) {
  std::uint32_t value = 0;
  for (int i = 0; i < digits; ++i)
    value = value << 4 | static_cast<std::uint32_t>(HexValue(text[pos + i]));
  return value;
}

// How often a random source that asks to be tried again is tried.
constexpr int kRandomRetries = 100;

// The kernel's random source. It waits for the pool by itself; a signal, or
// a pool not ready yet (early in boot), is waited out rather than failed on.
bool FromGetrandom(unsigned char* bytes, std::size_t size) {
  std::size_t got = 0;
  for (int retry = 0; got < size;) {
    const ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN) && ++retry < kRandomRetries) {
      const timespec pause{0, errno == EAGAIN ? 10 * 1000 * 1000 : 0};
      nanosleep(&pause, nullptr);
    } else {
      return false;  // no getrandom (an old kernel), or refused (a seccomp profile)
    }
  }
  return true;
}

// The same pool, reached the older way.
bool FromDevUrandom(unsigned char* bytes, std::size_t size) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  std::size_t got = 0;
  for (int retry = 0; got < size;) {
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR && ++retry < kRandomRetries)) {
      break;
    }
  }
  close(fd);
  return got == size;
}

class PosixGuidServices : public GuidServices {
 public:
  // Fails only when no random source answers: the seeded draws that follow
  // could give machines started together the same number.
  HResult CreateGuid(GUID& guid) override {
    unsigned char bytes[sizeof(GUID)];
    if (!FromGetrandom(bytes, sizeof bytes) && !FromDevUrandom(bytes, sizeof bytes)) {
      return kFailed;
    }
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
    if (!IsBracedGuidText(text)) return kFailed;
    guid.Data1 = Hex(text, 1, 8);
    guid.Data2 = static_cast<std::uint16_t>(Hex(text, 10, 4));
    guid.Data3 = static_cast<std::uint16_t>(Hex(text, 15, 4));
    static constexpr std::size_t kData4Pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i)
      guid.Data4[i] = static_cast<std::uint8_t>(Hex(text, kData4Pos[i], 2));
    return kSucceeded;
  }
};

}  // namespace

GuidServices& SystemGuidServices() {
  static PosixGuidServices services;
  return services;
}
