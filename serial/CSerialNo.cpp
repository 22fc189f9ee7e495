/*
 * Makes a new serial number in two steps: a GUID comes from the system, or from time-seeded draws
 * if that fails, and ShapeSerialNumber then rounds its fields and sets the marker bytes.
 */
#include "serial/CSerialNo.h"

#include "serial/PseudoRandom.h"
#include "serial/SerialConstants.h"

namespace sc = serial_constants;

void GenerateSerialNumber(CSerialNo& record, GuidServices& services, Clock& clock) {
  if (Failed(services.CreateGuid(record.Guid))) MakeFallbackGuid(record.Guid, clock);
  ShapeSerialNumber(record.Guid);
}

void MakeFallbackGuid(GUID& guid, Clock& clock) {
  const TimeOfDay now = clock.UtcTimeOfDay();
  // Milliseconds since midnight: 01:00:00.500 gives 3,600,500, and 23:59:59.999 gives 86,399,999,
  // well within 32 bits.
  const std::uint32_t seed =
      ((now.Hour * 60u + now.Minute) * 60u + now.Second) * 1000u + now.Milliseconds;
  PseudoRandom random(seed);
  auto draw = [&random](std::uint32_t bound) { return random.Next() % bound; };

  const std::uint32_t high = draw(65536u - sc::K1hi);
  const std::uint32_t low = draw(65536u - sc::K1lo);
  guid.Data1 = high << 16 | low;
  guid.Data2 = static_cast<std::uint16_t>(draw(65536u - sc::K2));
  guid.Data3 = static_cast<std::uint16_t>(draw(65536u - sc::K2));
  // ShapeSerialNumber later overwrites this byte, but the draw still advances the generator, so
  // dropping it would change the bytes that follow.
  guid.Data4[0] = static_cast<std::uint8_t>(draw(256));
  for (int j = 1; j <= 6; ++j) guid.Data4[j] = static_cast<std::uint8_t>(draw(256u - sc::k[j - 1]));
  guid.Data4[7] = static_cast<std::uint8_t>(draw(256));
}

void ShapeSerialNumber(GUID& guid) {
  // Taking off the remainder can only lower a field, so the bounds set by MakeFallbackGuid still
  // hold afterwards.
  guid.Data1 -= guid.Data1 % sc::M1;
  guid.Data2 = static_cast<std::uint16_t>(guid.Data2 - guid.Data2 % sc::M2);
  guid.Data3 = static_cast<std::uint16_t>(guid.Data3 - guid.Data3 % sc::M3);
  guid.Data4[0] = sc::Marker;
  guid.Data4[7] = sc::Marker;
}
