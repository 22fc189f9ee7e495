/*
 * Turns a record's Guid into its stored text and back by adding or subtracting the same addends;
 * one helper serves both directions, so each undoes the other.
 */
#include "store/ScrambledForm.h"

#include "serial/Exceptions.h"
#include "serial/GuidText.h"
#include "serial/SerialConstants.h"

namespace sc = serial_constants;

namespace {

// sign is +1 to scramble, -1 to unscramble; unsigned arithmetic wraps.
GUID AddAddends(const GUID& in, int sign) {
  GUID out = in;
  out.Data1 = in.Data1 + static_cast<std::uint32_t>(sign) * sc::K1;
  out.Data2 = static_cast<std::uint16_t>(in.Data2 + sign * sc::K2);
  out.Data3 = static_cast<std::uint16_t>(in.Data3 + sign * sc::K2);
  // Data4[1] takes k[0] and Data4[6] takes k[5]. The cast keeps the low eight bits: 250 plus 10
  // gives 4, and 4 minus 10 gives 250 again.
  for (int j = 1; j <= 6; ++j)
    out.Data4[j] = static_cast<std::uint8_t>(in.Data4[j] + sign * sc::k[j - 1]);
  return out;
}

}  // namespace

GUID Scramble(const GUID& plain) { return AddAddends(plain, +1); }
GUID Unscramble(const GUID& scrambled) { return AddAddends(scrambled, -1); }

std::string EncodeSerialNumber(CSerialNo& record, GuidServices& services) {
  try {
    return GuidToBracedText(Scramble(record.Guid), services);
  } catch (const Exception& failure) {
    record.ErrorText = failure.Message();
    return {};
  }
}

bool DecodeSerialNumber(CSerialNo& record, const std::string& text, GuidServices& services) {
  try {
    BracedTextToGuid(text, record.Guid, services);
  } catch (const Exception& failure) {
    record.ErrorText = failure.Message();
    return false;
  }
  // Until here Guid holds the scrambled form; a parse that threw has already returned.
  record.Guid = Unscramble(record.Guid);
  return true;
}
