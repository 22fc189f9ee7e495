/*
 * Checks the conversion between a GUID and its braced text in both directions: exact output, round
 * trips, which texts are refused and what the refusal says. Conversions report failure by throwing
 * EConvertError, so the tests for refusals work through catch blocks. Where no services object is
 * passed, the default one does the work; one test passes its own failing services instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/QuotedText.h"
#include "serial/Exceptions.h"
#include "serial/GuidText.h"

namespace {

// Data4 is a plain C array, which a std::array cannot initialise, so the aggregate zeroes it first
// and the copy then fills its eight bytes.
GUID Make(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::array<std::uint8_t, 8> d4) {
  GUID guid{d1, d2, d3, {}};
  std::copy(d4.begin(), d4.end(), guid.Data4);
  return guid;
}

// Data4 spans the last two groups: FE DC makes the fourth group and BA 98 76 54 32 10 the fifth.
// The value 10 in the first field must come out padded to eight digits, as 0000000A.
TEST(GuidText, WritesBracedUpperCaseWithLeadingZeros) {
  const struct {
    GUID guid;
    const char* text;
  } cases[] = {
      {Make(10, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}), "{0000000A-0000-0000-0000-000000000000}"},
      {Make(0xDEADBEEF, 0xABCD, 0x0123, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}),
       "{DEADBEEF-ABCD-0123-FEDC-BA9876543210}"},
      {Make(0xFFFFFFFF, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}),
       "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GuidToBracedText(c.guid), c.text);
    GUID back{};
    BracedTextToGuid(c.text, back);
    EXPECT_TRUE(back == c.guid) << c.text;
  }
}

TEST(GuidText, RoundTripsRandomGuids) {
  for (int i = 0; i < 200; ++i) {
    GUID guid{};
    // An assertion rather than an expectation: after a failed creation the GUID could still be all
    // zeros, and a round trip of that would prove nothing.
    ASSERT_FALSE(Failed(SystemGuidServices().CreateGuid(guid)));
    GUID back{};
    BracedTextToGuid(GuidToBracedText(guid), back);
    EXPECT_TRUE(back == guid) << GuidToBracedText(guid);
  }
}

TEST(GuidText, AcceptsOnlyTheBracedForm) {
  // Hex digits pass in upper, lower and mixed case. The refused texts include missing or doubled
  // braces, one digit too few or too many, outer spaces, misplaced hyphens, and a space or sign
  // where a digit belongs.
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF}", true},
      {"{0123abcd-4567-89ef-0123-456789abcdef}", true},
      {"{0123AbCd-4567-89eF-0123-456789aBcDeF}", true},
      {"0123ABCD-4567-89EF-0123-456789ABCDEF", false},
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF", false},
      {"{0123ABCD-4567-89EF-0123-456789ABCDE}", false},
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF0}", false},
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF}}", false},
      {" {0123ABCD-4567-89EF-0123-456789ABCDEF}", false},
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF} ", false},
      {"{0123ABCG-4567-89EF-0123-456789ABCDEF}", false},
      {"{0123ABCD-4567-89EF-0123-456789ABCDEX}", false},
      {"{0123ABCD+4567-89EF-0123-456789ABCDEF}", false},
      {"{0123ABCD-456789EF-0123-4-56789ABCDEF}", false},
      {"{ 123ABCD-4567-89EF-0123-456789ABCDEF}", false},
      {"{+123ABCD-4567-89EF-0123-456789ABCDEF}", false},
      {"", false},
      {"{}", false},
      // A program name that Windows' own parser would look up and accept.
      {"Microsoft.XMLHTTP", false},
  };
  for (const auto& c : cases) {
    GUID guid{};
    // Cleared by EConvertError alone; an exception of another type leaves the loop and fails the
    // test.
    bool accepted = true;
    try {
      BracedTextToGuid(c.text, guid);
    } catch (const EConvertError&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << "'" << c.text << "'";
  }
}

TEST(GuidText, RejectionNamesTheText) {
  GUID guid{};
  try {
    BracedTextToGuid("not a guid", guid);
    FAIL() << "accepted";
  } catch (const EConvertError& error) {
    EXPECT_EQ(error.Message(), "'not a guid' is not a valid GUID value");
  }
}

TEST(GuidText, BothDirectionsRaiseWhenTheSystemFails) {
  class Failing : public GuidServices {
    HResult CreateGuid(GUID&) override { return kFailed; }
    HResult GuidToText(const GUID&, std::string&) override { return kFailed; }
    HResult TextToGuid(const std::string&, GUID&) override { return kFailed; }
  } failing;
  GUID guid{};
  EXPECT_THROW(GuidToBracedText(guid, failing), EConvertError);
  // This text is one that the table of accepted forms takes, so the exception must come from the
  // failing service and not from a refusal of the text.
  EXPECT_THROW(BracedTextToGuid("{0123ABCD-4567-89EF-0123-456789ABCDEF}", guid, failing),
               EConvertError);
}

// A rejected text goes into the report's one line: it is quoted so that it
// can neither end the line nor reach a terminal raw, and it is cut short.
TEST(GuidText, RejectionQuotesTheTextSafely) {
  // The case with a NUL passes its length, 4, because a plain literal would end at the first byte.
  // The last two cases fix the limit: exactly kQuotedBytes characters appear whole, and one more
  // is replaced by three dots.
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"x\nSerialNo = 1", "x\\nSerialNo = 1"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {std::string("\0\x7F\x80\xFF", 4), "\\x00\\x7F\\x80\\xFF"},
      {"back\\slash", "back\\\\slash"},
      {std::string(kQuotedBytes, 'A'), std::string(kQuotedBytes, 'A')},
      {std::string(kQuotedBytes + 1, 'A'), std::string(kQuotedBytes, 'A') + "..."},
  };
  for (const auto& c : cases) {
    GUID guid{};
    try {
      BracedTextToGuid(c.text, guid);
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.quoted;
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.Message(), "'" + c.quoted + "' is not a valid GUID value");
    }
  }
}

}  // namespace
