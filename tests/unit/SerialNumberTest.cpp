#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "serial/CSerialNo.h"
#include "serial/GuidText.h"
#include "serial/PseudoRandom.h"
#include "serial/SerialConstants.h"
#include "tests/support/Fakes.h"

namespace sc = serial_constants;

namespace {

void ExpectShaped(const GUID& guid) {
  const std::string text = GuidToBracedText(guid);
  EXPECT_EQ(guid.Data1 % sc::M1, 0u) << text;
  EXPECT_EQ(guid.Data2 % sc::M2, 0u) << text;
  EXPECT_EQ(guid.Data3 % sc::M3, 0u) << text;
  EXPECT_EQ(guid.Data4[0], sc::Marker) << text;
  EXPECT_EQ(guid.Data4[7], sc::Marker) << text;
}

// Staying below 65536 minus an addend means that the sum is at most 65535, so scrambling such a
// number cannot overflow a field. Data1 is bounded as two separate halves.
void ExpectWithinFallbackBounds(const GUID& guid) {
  const std::string text = GuidToBracedText(guid);
  EXPECT_LT(guid.Data1 >> 16, 65536u - sc::K1hi) << text;
  EXPECT_LT(guid.Data1 & 0xFFFFu, 65536u - sc::K1lo) << text;
  EXPECT_LT(guid.Data2, 65536u - sc::K2) << text;
  EXPECT_LT(guid.Data3, 65536u - sc::K2) << text;
  for (int j = 1; j <= 6; ++j) EXPECT_LT(guid.Data4[j], 256u - sc::k[j - 1]) << text << " j=" << j;
}

TEST(GenerateSerialNumber, SystemPathIsShapedAndFresh) {
  SwitchableGuidServices services;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    CSerialNo record;
    record.OutputFile = "report";
    GenerateSerialNumber(record, services);
    ExpectShaped(record.Guid);
    EXPECT_EQ(record.OutputFile, "report");
    EXPECT_EQ(record.ErrorText, "");
    seen.insert(GuidToBracedText(record.Guid));
  }
  // A set keeps duplicates once, so 100 entries mean that no two numbers were equal.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(GenerateSerialNumber, FallbackIsSeededByTheTimeOfDay) {
  SwitchableGuidServices services;
  services.failCreate = true;
  auto generate = [&services](TimeOfDay now) {
    FixedClock clock(now);
    CSerialNo record;
    GenerateSerialNumber(record, services, clock);
    EXPECT_EQ(record.ErrorText, "");
    return record.Guid;
  };
  const GUID first = generate({13, 45, 7, 250});
  ExpectShaped(first);
  ExpectWithinFallbackBounds(first);
  // The same time must give the same number, and one millisecond more a different one.
  EXPECT_TRUE(generate({13, 45, 7, 250}) == first);
  EXPECT_FALSE(generate({13, 45, 7, 251}) == first);
  EXPECT_FALSE(generate({0, 0, 0, 0}) == first);
}

TEST(MakeFallbackGuid, StaysWithinBoundsBeforeAndAfterShaping) {
  for (std::uint16_t ms = 0; ms < 1000; ms += 7) {
    FixedClock clock({23, 59, 59, ms});
    GUID guid{};
    MakeFallbackGuid(guid, clock);
    ExpectWithinFallbackBounds(guid);
    // The bounds are checked again because rounding Data1 can borrow from its upper half:
    // 0x00010000 rounded down to a multiple of 11 is 0x0000FFF7, whose lower half is far larger
    // than before.
    ShapeSerialNumber(guid);
    ExpectWithinFallbackBounds(guid);
  }
}

TEST(PseudoRandom, GivesTheSameDrawsOnEveryBuild) {
  // Pinned so that a build whose generator differs shows here: the fallback
  // would then make other serial numbers from the same seed.
  PseudoRandom random(((12 * 60 + 34) * 60 + 56) * 1000 + 789);
  // The seed above is 12:34:56.789 in milliseconds since midnight, 45296789.
  std::vector<std::uint32_t> draws;
  for (int i = 0; i < 4; ++i) draws.push_back(random.Next());
  EXPECT_EQ(draws, (std::vector<std::uint32_t>{1408961862u, 580479417u, 962327332u, 1921410336u}));
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random.Next(), 1u << 31);
}

TEST(ShapeSerialNumber, RoundsDownAndSetsMarkers) {
  GUID guid{0xFFFFFFFF, 0xFFFF, 0xFFFF, {1, 2, 3, 4, 5, 6, 7, 8}};
  ShapeSerialNumber(guid);
  // With moduli 11, 7 and 3 the remainders are 3, 1 and 0, giving 4294967292, 65534 and an
  // unchanged 65535.
  EXPECT_EQ(guid.Data1, 0xFFFFFFFFu - 0xFFFFFFFFu % sc::M1);
  EXPECT_EQ(guid.Data2, 0xFFFFu - 0xFFFFu % sc::M2);
  EXPECT_EQ(guid.Data3, 0xFFFFu - 0xFFFFu % sc::M3);
  const std::uint8_t expected[8] = {sc::Marker, 2, 3, 4, 5, 6, 7, sc::Marker};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(guid.Data4[i], expected[i]) << "Data4[" << i << "]";

  // Fields that are multiples already must stay as they are, not drop by another step.
  GUID multiples{sc::M1 * 3, static_cast<std::uint16_t>(sc::M2 * 2), sc::M3, {}};
  const GUID before = multiples;
  ShapeSerialNumber(multiples);
  EXPECT_EQ(multiples.Data1, before.Data1);
  EXPECT_EQ(multiples.Data2, before.Data2);
  EXPECT_EQ(multiples.Data3, before.Data3);
}

// The system's GUID services, but for the one GUID every draw gives.
class OneGuid : public GuidServices {
 public:
  explicit OneGuid(const GUID& guid) : guid_(guid) {}
  HResult CreateGuid(GUID& guid) override {
    guid = guid_;
    return kSucceeded;
  }
  HResult GuidToText(const GUID& guid, std::string& text) override {
    return SystemGuidServices().GuidToText(guid, text);
  }
  HResult TextToGuid(const std::string& text, GUID& guid) override {
    return SystemGuidServices().TextToGuid(text, guid);
  }

 private:
  GUID guid_;
};

// A new number as the shipped build makes it from one drawn GUID, worked out
// by hand from the shipped shape (moduli 11, 7 and 3, marker 0x4B), so that
// a build whose shape differs shows here: its numbers would not be of the
// form the machines already report. The drawn fields are picked so that any
// one of those constants one more or one less gives another number (Data1
// leaves other remainders by 10, 11 and 12, Data2 by 6, 7 and 8, Data3 by 2,
// 3 and 4). The expected values above come from the same constants as the
// code and cannot tell.
TEST(ShapeSerialNumber, TheShippedShapeIsPinned) {
  OneGuid drawn({0x9E3779BA, 0xC2B7, 0x27D4, {1, 2, 3, 4, 5, 6, 7, 8}});
  CSerialNo record;
  GenerateSerialNumber(record, drawn);
  EXPECT_EQ(GuidToBracedText(record.Guid), "{9E3779B2-C2B7-27D2-4B02-03040506074B}");
}

}  // namespace
