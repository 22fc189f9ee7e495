#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

#include "serial/GuidText.h"
#include "serial/SerialConstants.h"
#include "store/ScrambledForm.h"
#include "tests/support/Fakes.h"

namespace sc = serial_constants;

namespace {

// In the last case Data1, Data2 and Data4[1] land exactly on zero: 256 - k[0] plus k[0] is 256,
// which a byte holds as 0.
const GUID kCases[] = {
    {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
    // Every field wraps when its addend is added.
    {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0xFFFFFFFF - sc::K1 + 1,
     static_cast<std::uint16_t>(0x10000 - sc::K2),
     0xFFFF,
     {0, static_cast<std::uint8_t>(256 - sc::k[0]), 0xFF, 0, 0, 0, 0, 0}},
};

TEST(ScrambledForm, DecodingTheEncodedTextGivesTheSerialNumberBack) {
  for (const GUID& plain : kCases) {
    CSerialNo record;
    record.Guid = plain;
    const std::string stored = EncodeSerialNumber(record);
    // 32 hex digits, 4 hyphens and 2 braces.
    ASSERT_EQ(stored.size(), 38u);
    EXPECT_TRUE(record.Guid == plain) << "encoding changed Guid";
    EXPECT_EQ(record.ErrorText, "");

    CSerialNo loaded;
    ASSERT_TRUE(DecodeSerialNumber(loaded, stored)) << stored;
    EXPECT_TRUE(loaded.Guid == plain) << stored;
    EXPECT_EQ(loaded.ErrorText, "");
  }
}

// Where each field of a GUID stands in its braced text: Data1, Data2, Data3,
// then the eight bytes of Data4.
struct Field {
  std::size_t at;
  std::size_t digits;
};
constexpr Field kFields[] = {{1, 8},  {10, 4}, {15, 4}, {20, 2}, {22, 2}, {25, 2},
                             {27, 2}, {29, 2}, {31, 2}, {33, 2}, {35, 2}};

// `guid` with field `f` (an index into kFields) one more, wrapping.
GUID Bumped(GUID guid, std::size_t f) {
  if (f == 0) ++guid.Data1;
  if (f == 1) ++guid.Data2;
  if (f == 2) ++guid.Data3;
  if (f >= 3) ++guid.Data4[f - 3];
  return guid;
}

// Each field is scrambled on its own and the marker bytes (Data4[0] and
// Data4[7]) are stored as they are: told from the texts alone, a change in
// one field of a number shows in that field of the stored text only. The
// addends' values are the pinned stored form's to check.
TEST(ScrambledForm, EachFieldIsScrambledOnItsOwnAndTheMarkerBytesAreKept) {
  const GUID plain{0x01020304, 0x0506, 0x0708, {0x4B, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x4B}};
  const std::string plainText = GuidToBracedText(plain);
  const std::string stored = GuidToBracedText(Scramble(plain));
  const auto part = [](const std::string& text, const Field& field) {
    return text.substr(field.at, field.digits);
  };
  for (std::size_t f = 0; f < std::size(kFields); ++f) {
    const bool marker = f == 3 || f == 10;
    EXPECT_EQ(part(stored, kFields[f]) == part(plainText, kFields[f]), marker)
        << "field " << f << ": " << plainText << " stored as " << stored;
    const std::string bumped = GuidToBracedText(Scramble(Bumped(plain, f)));
    for (std::size_t g = 0; g < std::size(kFields); ++g) {
      EXPECT_EQ(part(bumped, kFields[g]) == part(stored, kFields[g]), g != f)
          << "field " << f << " changed, field " << g << ": " << stored << " then " << bumped;
    }
  }
}

TEST(ScrambledForm, FallbackValuesNeverWrap) {
  SwitchableGuidServices services;
  services.failCreate = true;
  for (std::uint16_t ms = 0; ms < 1000; ms += 13) {
    FixedClock clock({8, 30, 0, ms});
    CSerialNo record;
    GenerateSerialNumber(record, services, clock);
    const GUID& p = record.Guid;
    // The two halves of Data1 are checked apart, which also shows that no carry passes from the
    // lower into the upper one.
    const GUID s = Scramble(p);
    // Compared without truncation: any wrap would show as a smaller field.
    EXPECT_EQ(s.Data1 >> 16, (p.Data1 >> 16) + sc::K1hi);
    EXPECT_EQ(s.Data1 & 0xFFFFu, (p.Data1 & 0xFFFFu) + sc::K1lo);
    EXPECT_EQ(s.Data2, p.Data2 + sc::K2);
    EXPECT_EQ(s.Data3, p.Data3 + sc::K2);
    for (int j = 1; j <= 6; ++j) EXPECT_EQ(s.Data4[j], p.Data4[j] + sc::k[j - 1]) << j;
  }
}

TEST(ScrambledForm, FailuresAreRecorded) {
  CSerialNo record;
  // The last group has 11 digits where a GUID has 12.
  EXPECT_FALSE(DecodeSerialNumber(record, "{0123ABCD-4567-89EF-0123-456789ABCDE}"));
  EXPECT_EQ(record.ErrorText, "'{0123ABCD-4567-89EF-0123-456789ABCDE}' is not a valid GUID value");

  SwitchableGuidServices services;
  services.failToText = true;
  CSerialNo unconvertible;
  unconvertible.Guid = kCases[1];
  EXPECT_EQ(EncodeSerialNumber(unconvertible, services), "");
  EXPECT_NE(unconvertible.ErrorText, "");
  EXPECT_TRUE(unconvertible.Guid == kCases[1]);
}

}  // namespace
