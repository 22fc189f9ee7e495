#include <gtest/gtest.h>

#include "store/RegistryKey.h"
#include "store/RegistryStore.h"
#include "tests/support/Fakes.h"
#include "tests/support/StoredNumber.h"

namespace {

using Kind = Status::Kind;

// Worked out by hand from the shipped constants.
constexpr char kPinnedStoredText[] = "{4E8EF48F-B7E7-FC1B-4B43-9150C8B0904B}";

// Holds the registry, GUID services and record that the helpers work on. The table tests replace
// the registry and record for each case, while the services object lasts for the whole test.
class RegistryStoreTest : public ::testing::Test {
 protected:
  // Puts the value straight into the fake's map, creating the key if needed. No CreateKey or
  // SetValue call is made, so Wrote() still reports only what the code under test did.
  void Store(ValueType type, std::string data) {
    registry.keys[kKey][kStoreValueName] = {type, data};
  }
  Kind Load() { return LoadFromRegistry(record, registry, services).status().kind(); }
  bool Save() { return SaveToRegistry(record, registry, services).ok(); }
  // Creating a key counts as writing even if no value follows, because a load must not leave an
  // empty key behind.
  bool Wrote() const {
    for (const std::string& call : registry.calls) {
      if (call == "CreateKey" || call == "SetValue") return true;
    }
    return false;
  }

  FakeRegistry registry;
  SwitchableGuidServices services;
  CSerialNo record;
};

TEST_F(RegistryStoreTest, LoadsTheStoredSerialNumber) {
  Store(ValueType::String, StoredText(kPlain) + '\0');
  ASSERT_EQ(Load(), Kind::Ok);
  EXPECT_TRUE(record.Guid == kPlain);
  EXPECT_EQ(record.ErrorText, "");
  EXPECT_FALSE(Wrote());
  EXPECT_EQ(registry.openKeys, 0);
}

TEST_F(RegistryStoreTest, LoadAcceptsExpandStringsAndStopsAtTheFirstNul) {
  // The length 10 covers the NUL and the nine characters after it; without it the literal would
  // end at once and nothing would follow the number.
  Store(ValueType::ExpandString, StoredText(kPlain) + std::string("\0{garbage}", 10));
  ASSERT_EQ(Load(), Kind::Ok);
  EXPECT_TRUE(record.Guid == kPlain);
}

TEST_F(RegistryStoreTest, LoadReadsAValueWithoutNulToItsEnd) {
  Store(ValueType::String, StoredText(kPlain));
  ASSERT_EQ(Load(), Kind::Ok);
  EXPECT_TRUE(record.Guid == kPlain);
}

TEST_F(RegistryStoreTest, LoadTriesTheThreeReadRequestsInTurn) {
  Store(ValueType::String, StoredText(kPlain) + '\0');
  // Two of the three requests are refused, so the load can succeed only by going on to the last,
  // QueryValue. Refusing that one too leaves the key present but unreadable.
  registry.refusedReadAccess = {ReadAccess::Read, ReadAccess::ReadControlEnumerateAndQuery};
  EXPECT_EQ(Load(), Kind::Ok);
  // A key that none of them may read could hold a good number: it is not "nothing stored".
  registry.refusedReadAccess.insert(ReadAccess::QueryValue);
  EXPECT_EQ(Load(), Kind::Failed);
  EXPECT_EQ(record.ErrorText, "Failed to get data for 'EncodedSerialNumber'");
}

TEST_F(RegistryStoreTest, LoadFailureTable) {
  // One byte over the limit, the smallest size that must be refused.
  const std::string bigText(kMaxValueBytes + 1, 'A');
  // ValueType::None means that no value is stored, which with haveKey separates a missing key from
  // a key without the value. An empty value and a lone NUL also count as nothing stored, while a
  // wrong type, a bad text or too much data is Invalid and leaves an error text.
  const struct {
    const char* situation;
    bool haveKey;
    ValueType type;
    std::string data;
    Kind kind;
    std::string errorText;
  } cases[] = {
      {"key missing", false, ValueType::None, "", Kind::Absent, ""},
      {"value missing", true, ValueType::None, "", Kind::Absent, ""},
      {"empty value", true, ValueType::String, "", Kind::Absent, ""},
      {"only a NUL", true, ValueType::String, std::string(1, '\0'), Kind::Absent, ""},
      {"a number", true, ValueType::Dword, std::string("\x2A\0\0\0", 4), Kind::Invalid,
       "Invalid data type for 'EncodedSerialNumber'"},
      {"binary GUID text", true, ValueType::Binary, StoredText(kPlain), Kind::Invalid,
       "Invalid data type for 'EncodedSerialNumber'"},
      {"not GUID text", true, ValueType::String, std::string("hello\0", 6), Kind::Invalid,
       "'hello' is not a valid GUID value"},
      {"larger than a value may be", true, ValueType::String, bigText, Kind::Invalid,
       "Invalid data size for 'EncodedSerialNumber'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    // Also clears the recorded calls and open key count, so the checks below concern this case
    // alone.
    registry = FakeRegistry();
    record = CSerialNo();
    // Naming the entry is enough to create an empty key in the map.
    if (c.haveKey) registry.keys[kKey];
    if (c.type != ValueType::None) Store(c.type, c.data);
    EXPECT_EQ(Load(), c.kind);
    EXPECT_EQ(record.ErrorText, c.errorText);
    EXPECT_FALSE(Wrote());
    EXPECT_EQ(registry.keys.count(kKey), c.haveKey ? 1u : 0u) << "load created the key";
    EXPECT_EQ(registry.openKeys, 0) << "key left open";
  }
}

// Each read call of a load failing with each kind: only an absent key or
// value may lead to a new serial number; any other failure leaves the store
// alone and says what failed and why.
TEST_F(RegistryStoreTest, OnlyAnAbsentKeyOrValueCountsAsNothingStored) {
  for (const char* call : {"OpenKey", "ReadValue"}) {
    for (Kind kind : {Kind::Absent, Kind::Failed, Kind::Invalid}) {
      const bool absent = kind == Kind::Absent;
      SCOPED_TRACE(std::string(call) + " answers kind " + std::to_string(static_cast<int>(kind)));
      registry = FakeRegistry();
      record = CSerialNo();
      Store(ValueType::String, StoredText(kPlain) + '\0');
      registry.failing[call] = Failure(kind);
      const Status result = LoadFromRegistry(record, registry, services).status();
      EXPECT_EQ(result.kind(), absent ? Kind::Absent : Kind::Failed);
      EXPECT_EQ(record.ErrorText, absent ? "" : "Failed to get data for 'EncodedSerialNumber'");
      const std::string what = std::string(call) == "OpenKey"
                                   ? "cannot open key SOFTWARE\\MICROSOFT\\KIRV"
                                   : "cannot read value EncodedSerialNumber of key "
                                     "SOFTWARE\\MICROSOFT\\KIRV";
      EXPECT_EQ(result.Reason(), absent ? "" : what + ": reason given by the system");
      EXPECT_FALSE(Wrote());
      EXPECT_EQ(registry.openKeys, 0) << "key left open";
    }
  }
}

TEST_F(RegistryStoreTest, SaveCreatesTheKeyAndWritesTheScrambledText) {
  record.Guid = kPlain;
  ASSERT_TRUE(Save());
  // at() throws if the key or value is missing, whereas operator[] would quietly create it and
  // hide a save that wrote nothing.
  const auto& value = registry.keys.at(kKey).at(kStoreValueName);
  EXPECT_EQ(value.type, ValueType::String);
  EXPECT_EQ(value.data, StoredText(kPlain) + '\0');
  // 32 hex digits, four hyphens and two braces make 38 characters; the closing NUL is stored as
  // well, which makes 39.
  EXPECT_EQ(value.data.size(), 39u);
  // The flush must come before the key is closed. This is compared before the load below, whose
  // own calls would be added to the list.
  EXPECT_EQ(registry.calls,
            (std::vector<std::string>{"CreateKey", "SetValue", "FlushKey", "CloseKey"}));
  EXPECT_EQ(record.ErrorText, "");

  CSerialNo loaded;
  ASSERT_EQ(LoadFromRegistry(loaded, registry, services).status().kind(), Kind::Ok);
  EXPECT_TRUE(loaded.Guid == kPlain);
}

// A value the load calls Invalid does not block a save: the number and its type are both replaced,
// and the next load succeeds.
TEST_F(RegistryStoreTest, SaveReplacesAValueOfAnotherType) {
  Store(ValueType::Dword, std::string("\x2A\0\0\0", 4));
  EXPECT_EQ(Load(), Kind::Invalid);
  EXPECT_EQ(record.ErrorText, "Invalid data type for 'EncodedSerialNumber'");
  record.Guid = kPlain;
  ASSERT_TRUE(Save());
  EXPECT_EQ(registry.keys.at(kKey).at(kStoreValueName).type, ValueType::String);
  CSerialNo next;
  ASSERT_EQ(LoadFromRegistry(next, registry, services).status().kind(), Kind::Ok);
  EXPECT_TRUE(next.Guid == kPlain);
}

TEST_F(RegistryStoreTest, SaveFailureTable) {
  const std::string kKeyText = "SOFTWARE\\MICROSOFT\\KIRV";
  const std::string kReason = ": reason given by the system";
  const struct {
    const char* situation;
    bool failToText;
    const char* failing;  // "volatile": the key exists and lives in memory only
    Status::Kind kind;
    std::string errorText;
    std::string failure;
  } cases[] = {
      {"key cannot be created", false, "CreateKey", Status::Kind::Failed, "",
       "cannot create key " + kKeyText + kReason},
      {"key is volatile", false, "volatile", Status::Kind::Ok, "",
       "key " + kKeyText + " is volatile: a serial number stored under it would not survive a "
                           "restart"},
      {"conversion fails", true, "", Status::Kind::Ok, "Cannot convert a GUID value to text", ""},
      {"value cannot be set", false, "SetValue", Status::Kind::Failed,
       "Failed to set data for 'EncodedSerialNumber'",
       "cannot set value EncodedSerialNumber of key " + kKeyText + kReason},
      {"value cannot be flushed", false, "FlushKey", Status::Kind::Failed,
       "Failed to set data for 'EncodedSerialNumber'", "cannot flush key " + kKeyText + kReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    registry = FakeRegistry();
    if (std::string(c.failing) == "volatile") {
      registry.keys[kKey];
      registry.volatileKeys = true;
    } else if (*c.failing) {
      registry.failing[c.failing] = Failure(c.kind);
    }
    services.failToText = c.failToText;
    record = CSerialNo();
    record.Guid = kPlain;
    const Status saved = SaveToRegistry(record, registry, services);
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(saved.Reason(), c.failure);
    EXPECT_EQ(record.ErrorText, c.errorText);
    EXPECT_EQ(registry.openKeys, 0) << "key left open";
    for (const std::string& call : registry.calls) EXPECT_NE(call, "ReadValue");
  }
}

// The stored form is what every machine of a fleet already holds: with the
// shipped constants, this serial number is stored as this text, and reads
// back as itself.
TEST_F(RegistryStoreTest, TheStoredFormIsPinned) {
  // The expected text is a literal and not a call of StoredText, so it stays fixed whatever that
  // helper does. If this test fails, numbers already stored would no longer read back as the same
  // serial numbers.
  const GUID serial{0x12345678, 0x9ABC, 0xDEF0, {0x4B, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x4B}};
  record.Guid = serial;
  ASSERT_TRUE(Save());
  EXPECT_EQ(registry.keys.at(kKey).at(kStoreValueName).data, std::string(kPinnedStoredText) + '\0');
  CSerialNo loaded;
  ASSERT_EQ(LoadFromRegistry(loaded, registry, services).status().kind(), Kind::Ok);
  EXPECT_TRUE(loaded.Guid == serial);
}

}  // namespace
