#include <gtest/gtest.h>

#include <algorithm>

#include "app/Run.h"
#include "store/RegistryStore.h"
#include "tests/support/Fakes.h"
#include "tests/support/Platform.h"
#include "tests/support/StoredNumber.h"
#include "tests/support/TempFolder.h"

namespace {

// Runs the driver against the fakes, keeping what it told the error stream.
class RunTest : public ::testing::Test {
 protected:
  // Standard error goes through a real file because the driver takes FILE streams. The status is
  // returned, and stderrText is replaced on each call, so check it before the next Run.
  int Run(const std::string& reportPath) {
    const std::string errorsPath = folder / "stderr";
    std::FILE* errors = std::fopen(errorsPath.c_str(), "wb");
    const char* argv[] = {"serialno", reportPath.c_str()};
    const int status = RunSerialNo(2, argv, {registry, services, clock, lock}, stdout, errors);
    // Closing flushes what is still buffered; read before this, the file could lack the last
    // messages.
    std::fclose(errors);
    stderrText = ReadFileBytes(errorsPath);
    return status;
  }
  // at() throws where the key or value is missing, rather than adding an empty entry that would
  // change the store under test. Callers that expect no value must ask count() first.
  std::string Stored() const { return registry.keys.at(kKey).at(kStoreValueName).data; }
  std::string Report() const { return ReadFileBytes(report); }
  // Gives the whole content of an error report, line end included, so an equality check against it
  // also shows that nothing else was written.
  std::string ErrorLine(const std::string& message) const {
    return "Generate Serial Number Error > " + message + kLineEnd;
  }

  // The order of these members matters: report is built from folder, and lock from registry.calls,
  // so each must be declared after what it uses.
  TempFolder folder;
  const std::string report = folder / "report.txt";
  FakeRegistry registry;
  SwitchableGuidServices services;
  FixedClock clock{{1, 2, 3, 4}};
  FakeMachineLock lock{registry.calls};
  std::string stderrText;
};

TEST_F(RunTest, FirstRunStoresAndLaterRunsReportTheSame) {
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(stderrText, "");
  const std::string first = Report();
  const std::string stored = Stored();
  // rfind with position 0 can match just at the start, so a result of 0 means the report begins
  // with this prefix.
  ASSERT_EQ(first.rfind("SerialNo = ", 0), 0u);

  // Forgets the first run's calls, which rightly include CreateKey and SetValue, so that the loop
  // below judges the second run alone.
  registry.calls.clear();
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(Report(), first);
  EXPECT_EQ(Stored(), stored);
  for (const std::string& call : registry.calls) {
    EXPECT_TRUE(call != "CreateKey" && call != "SetValue") << call;
  }
}

// Each registry call failing with each kind that matters, on a first run and
// over a good stored number: the status, standard error, report and store.
TEST_F(RunTest, OutcomesAndTheirMessages) {
  using Kind = Status::Kind;
  const std::string generation =
      "Generate Serial Number Error.\nSee the output file '" + report + "' for more details.\n\n";
  const std::string writeFailed = "Write output file '" + report + "' Error\n\n";
  const std::string key = "SOFTWARE\\MICROSOFT\\KIRV";
  const std::string why = ": reason given by the system\n";
  enum class Before { NoKey, KeyOnly, GoodValue };
  enum class After { Nothing, Unchanged, NewNumber };
  const struct {
    const char* situation;
    Before before;
    const char* failing;  // "volatile": the keys that exist live in memory only
    Kind kind;
    int status;
    std::string stderrText;
    std::string reportError;  // empty: the report holds a serial number
    After after;
  } cases[] = {
      {"no key", Before::NoKey, "OpenKey", Kind::Absent, 0, "", "", After::NewNumber},
      {"key cannot be opened", Before::NoKey, "OpenKey", Kind::Failed, 3,
       generation + writeFailed + "serialno: cannot open key " + key + why,
       "Failed to get data for 'EncodedSerialNumber'", After::Nothing},
      {"a good value's key cannot be opened", Before::GoodValue, "OpenKey", Kind::Failed, 3,
       generation + writeFailed + "serialno: cannot open key " + key + why,
       "Failed to get data for 'EncodedSerialNumber'", After::Unchanged},
      {"value cannot be read", Before::KeyOnly, "ReadValue", Kind::Failed, 3,
       generation + writeFailed + "serialno: cannot read value EncodedSerialNumber of key " + key +
           why,
       "Failed to get data for 'EncodedSerialNumber'", After::Nothing},
      {"a good value cannot be read", Before::GoodValue, "ReadValue", Kind::Failed, 3,
       generation + writeFailed + "serialno: cannot read value EncodedSerialNumber of key " + key +
           why,
       "Failed to get data for 'EncodedSerialNumber'", After::Unchanged},
      {"no value", Before::KeyOnly, "ReadValue", Kind::Absent, 0, "", "", After::NewNumber},
      {"key cannot be created", Before::NoKey, "CreateKey", Kind::Failed, 1,
       generation + "serialno: cannot create key " + key + why, "", After::Nothing},
      {"key is volatile", Before::KeyOnly, "volatile", Kind::Ok, 1,
       generation + "serialno: key " + key +
           " is volatile: a serial number stored under it would not survive a restart\n",
       "", After::Nothing},
      {"value cannot be set", Before::NoKey, "SetValue", Kind::Failed, 3,
       generation + writeFailed + "serialno: cannot set value EncodedSerialNumber of key " + key +
           why,
       "Failed to set data for 'EncodedSerialNumber'", After::Nothing},
      {"key cannot be flushed", Before::NoKey, "FlushKey", Kind::Failed, 3,
       generation + writeFailed + "serialno: cannot flush key " + key + why,
       "Failed to set data for 'EncodedSerialNumber'", After::NewNumber},
      {"a stored number needs no writing", Before::GoodValue, "CreateKey", Kind::Failed, 0, "", "",
       After::Unchanged},
  };
  const std::string good = StoredText(kPlain) + '\0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    registry = FakeRegistry();
    if (c.before != Before::NoKey) registry.keys[kKey];
    if (c.before == Before::GoodValue) registry.keys[kKey][kStoreValueName] = {ValueType::String, good};
    if (std::string(c.failing) == "volatile") {
      registry.volatileKeys = true;
    } else {
      registry.failing[c.failing] = Failure(c.kind);
    }
    EXPECT_EQ(Run(report), c.status);
    EXPECT_EQ(stderrText, c.stderrText);
    if (c.reportError.empty()) {
      EXPECT_EQ(Report().rfind("SerialNo = ", 0), 0u) << Report();
    } else {
      EXPECT_EQ(Report(), ErrorLine(c.reportError));
    }
    const bool hasValue = registry.keys.count(kKey) && registry.keys[kKey].count(kStoreValueName);
    switch (c.after) {
      case After::Nothing:
        EXPECT_FALSE(hasValue);
        break;
      case After::Unchanged:
        EXPECT_EQ(Stored(), good);
        break;
      case After::NewNumber:
        EXPECT_TRUE(hasValue && Stored() != good && Stored().size() == 39u);
        break;
    }
  }
}

// Whatever fails inside a run, out of memory in a save included, it ends with
// a report line and status 3, and keeps nothing.
TEST_F(RunTest, AnUnexpectedFailureStillEndsWithAReportLine) {
  // Thrown from inside the save, the exception must end in the same report line as a SetValue that
  // returns a failure.
  registry.onSetValue = [] { throw std::bad_alloc(); };
  EXPECT_EQ(Run(report), 3);
  EXPECT_EQ(Report(), ErrorLine("Failed to set data for 'EncodedSerialNumber'"));
  // A new registry also drops the SetValue hook, leaving the next run with one cause of failure.
  registry = FakeRegistry();
  // CreateKey is first called before the lock is asked for, so this exception comes outside any
  // save and gets the general message instead of one about the value.
  registry.onCreateKey = [] { throw std::bad_alloc(); };
  EXPECT_EQ(Run(report), 3);
  EXPECT_EQ(Report(), ErrorLine("Out of memory"));
  EXPECT_EQ(stderrText, "Generate Serial Number Error.\nSee the output file '" + report +
                            "' for more details.\n\nWrite output file '" + report +
                            "' Error\n\nserialno: Out of memory\n");
}

TEST_F(RunTest, ABadStoredValueIsReportedAndReplaced) {
  // The explicit length 4 keeps the zero bytes; without it the string would end after the first
  // byte.
  registry.keys[kKey][kStoreValueName] = {ValueType::Dword, std::string("\1\0\0\0", 4)};
  EXPECT_EQ(Run(report), 2);
  EXPECT_EQ(stderrText, "Write output file '" + report + "' Error\n\n");
  EXPECT_EQ(Report(), ErrorLine("Invalid data type for 'EncodedSerialNumber'"));
  // The run that reports the bad type already stores a number in its place, which is why the
  // second run below succeeds.
  EXPECT_EQ(registry.keys[kKey][kStoreValueName].type, ValueType::String);

  EXPECT_EQ(Run(report), 0);
  EXPECT_EQ(Report().rfind("SerialNo = ", 0), 0u) << Report();
}

// Output a script relies on that went missing is told, as GNU tools tell it.
TEST_F(RunTest, HelpOrVersionThatCannotBeWrittenIsAFailure) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    // This path must open without error, since the failure wanted here is that of writing the
    // text.
    std::FILE* full = std::fopen(kFullDiskPath, "w");
    ASSERT_NE(full, nullptr);
    const std::string errorsPath = folder / "stderr";
    std::FILE* errors = std::fopen(errorsPath.c_str(), "wb");
    const char* argv[] = {"serialno", option};
    // Called directly because the fixture's Run always hands over the real stdout.
    EXPECT_NE(RunSerialNo(2, argv, {registry, services, clock, lock}, full, errors), 0);
    std::fclose(errors);
    std::fclose(full);
    // What follows the prefix is the system's own reason and may differ, so it is left out of the
    // comparison.
    EXPECT_EQ(ReadFileBytes(errorsPath).rfind("serialno: cannot write to standard output: ", 0),
              0u)
        << ReadFileBytes(errorsPath);
  }
  // Neither option may touch the store or the lock; the lock's calls would show in this list too.
  EXPECT_TRUE(registry.calls.empty());
}

TEST_F(RunTest, AReportThatCannotBeOpenedStillKeepsTheSerialNumber) {
  // A folder cannot be opened as a file for writing, so its own path serves as a report path that
  // fails.
  const std::string unopenable = folder.Path().string();
  EXPECT_EQ(Run(unopenable), 2);
  EXPECT_EQ(stderrText.rfind("Write output file '" + unopenable + "' Error\n\nserialno: cannot write "
                             "the report '" + unopenable + "': ",
                             0),
            0u)
      << stderrText;
  // The number was stored although the report could not be written, so a later run with a usable
  // path can still report it.
  EXPECT_EQ(Stored().size(), 39u);
}

// Only a run that may write the store asks for the lock, and holds it from its
// second load until after its save.
TEST_F(RunTest, HoldsTheMachineLockFromItsSecondLoadUntilAfterSave) {
  ASSERT_EQ(Run(report), 0);
  // The first OpenKey finds no key, so no ReadValue follows it. The CreateKey and CloseKey before
  // Acquire find out whether this run may write the store at all. That leaves a key behind, which
  // is why the second load does reach ReadValue. Release comes after FlushKey and CloseKey, so the
  // next holder finds the finished number.
  EXPECT_EQ(registry.calls,
            (std::vector<std::string>{"OpenKey", "CreateKey", "CloseKey", "Acquire", "OpenKey",
                                      "ReadValue", "CloseKey", "CreateKey", "SetValue",
                                      "FlushKey", "CloseKey", "Release"}));
  // A run that loads a number writes nothing, so it needs no lock.
  registry.calls.clear();
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "Acquire"), 0);
}

// What a run finds once it holds the lock is what counts: a bad value seen
// before may have been replaced by another run's good one.
TEST_F(RunTest, TheLoadUnderTheLockDecides) {
  registry.keys[kKey][kStoreValueName] = {ValueType::Dword, std::string("\1\0\0\0", 4)};
  // Plays the other run: the good number appears after this run's first load saw the bad value and
  // before its load under the lock.
  lock.onAcquire = [&] {
    registry.keys[kKey][kStoreValueName] = {ValueType::String, StoredText(kPlain) + '\0'};
  };
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(Report(), std::string("SerialNo = ") + kPlainText + kLineEnd);
  // The run must take over the number it found, not replace it with one of its own.
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "SetValue"), 0);
}

TEST_F(RunTest, AStoreThatCannotBeReadIsLeftAsItIs) {
  // This text is no valid number, yet it must stay: a value that could not be read cannot be
  // judged bad.
  registry.keys[kKey][kStoreValueName] = {ValueType::String, "stored text"};
  registry.failing["ReadValue"] = Failure();
  EXPECT_EQ(Run(report), 3);
  EXPECT_EQ(Report(), ErrorLine("Failed to get data for 'EncodedSerialNumber'"));
  EXPECT_EQ(Stored(), "stored text");
  // CreateKey comes ahead of both the lock and the save, so its absence shows that the run gave up
  // after its first load.
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "CreateKey"), 0);
}

// A run that cannot have the lock reports what is stored, but never stores:
// the holder may be storing a number of its own.
TEST_F(RunTest, WithoutTheLockNothingIsStored) {
  const std::string generation =
      "Generate Serial Number Error.\nSee the output file '" + report + "' for more details.\n\n";
  lock.answer = LockAnswer::Busy();

  ASSERT_EQ(Run(report), 1);
  EXPECT_EQ(stderrText,
            generation + "Another run held the store: the new serial number was not kept.\n\n");
  EXPECT_EQ(Report().rfind("SerialNo = ", 0), 0u) << Report();
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "SetValue"), 0);
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "Release"), 0);

  // A lock that cannot be had at all is no other run's doing: it says why.
  registry = FakeRegistry();
  lock.answer = Failure();
  ASSERT_EQ(Run(report), 1);
  EXPECT_EQ(stderrText, generation + "serialno: cannot take the test's lock: reason given by the "
                                     "system\n");
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "SetValue"), 0);

  // Without the right to write the store it is only a number not kept, as
  // ever, and the lock is not even asked for.
  registry = FakeRegistry();
  registry.failing["CreateKey"] = Failure();
  ASSERT_EQ(Run(report), 1);
  EXPECT_EQ(stderrText, generation + "serialno: cannot create key SOFTWARE\\MICROSOFT\\KIRV: "
                                     "reason given by the system\n");
  EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "Acquire refused"), 0);

  // A stored number is reported as usual.
  registry.failing.clear();
  registry.keys[kKey][kStoreValueName] = {ValueType::String, StoredText(kPlain) + '\0'};
  ASSERT_EQ(Run(report), 0);
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(Report(), std::string("SerialNo = ") + kPlainText + kLineEnd);
}

// A path shown on standard error cannot drive the terminal that shows it.
TEST_F(RunTest, MessagesEscapeControlCharactersOfThePath) {
  // With the key failing to open, both messages that quote the path are printed.
  registry.failing["OpenKey"] = Failure();
  // Holds an escape sequence that clears the screen, a bell, a newline, and the bytes C2 9B, which
  // are the UTF-8 form of a control character that also starts terminal sequences.
  const std::string hostile = folder.Path().string() + "/\x1b[2J\x07r\xc2\x9bport\n.txt";
  EXPECT_EQ(Run(hostile), 3);
  const std::string shown = folder.Path().string() + "/\\x1B[2J\\x07r\\xC2\\x9Bport\\n.txt";
  EXPECT_EQ(stderrText.find('\x1b'), std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find("See the output file '" + shown + "'"), std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find("Write output file '" + shown + "' Error"), std::string::npos);
}

}  // namespace

namespace {

// Where the store's place holds nothing, a number where earlier versions
// kept it is the machine's; a volatile key's number is reported, not kept.
TEST_F(RunTest, NumbersKeptElsewhereOrNotLasting) {
  using Kind = Status::Kind;
  const std::string generation =
      "Generate Serial Number Error.\nSee the output file '" + report + "' for more details.\n\n";
  const FakeRegistry::Value good{ValueType::String, StoredText(kPlain) + '\0'};
  const FakeRegistry::Value number{ValueType::Dword, std::string("\1\0\0\0", 4)};
  const FakeRegistry::Value none{ValueType::None, ""};
  const std::string notCopied =
      "serialno: the serial number found only in the earlier place is not kept where 32-bit "
      "programs look: ";
  enum class Store { Nothing, Pinned, NewNumber };
  const struct {
    const char* situation;
    FakeRegistry::Value store, earlier;  // None: no key
    // Fails with `kind`; "volatile": the place's keys live in memory only.
    const char* storeFailing;
    const char* earlierFailing;
    Kind kind;
    LockAnswer lockAnswer;
    int status;
    std::string stderrText;
    bool reportsPinned;
    Store after;
  } cases[] = {
      {"a number only in the earlier place", none, good, "", "", Kind::Ok, {}, 0, "", true,
       Store::Pinned},
      {"... and this run may not write the store", none, good, "CreateKey", "", Kind::Failed, {}, 1,
       generation + notCopied +
           "cannot create key SOFTWARE\\MICROSOFT\\KIRV: reason given by the system\n",
       true, Store::Nothing},
      {"... and another run holds the lock", none, good, "", "", Kind::Ok, LockAnswer::Busy(),
       1, generation + notCopied + "another run held the test's lock\n", true, Store::Nothing},
      {"... and the lock cannot be taken", none, good, "", "", Kind::Ok, Failure(), 1,
       generation + notCopied + "cannot take the test's lock: reason given by the system\n", true,
       Store::Nothing},
      {"... and the copy fails", none, good, "SetValue", "", Kind::Failed, {}, 1,
       generation + notCopied +
           "cannot set value EncodedSerialNumber of key SOFTWARE\\MICROSOFT\\KIRV: reason given "
           "by the system\n",
       true, Store::Nothing},
      {"a number under a volatile key in the earlier place", none, good, "", "volatile",
       Kind::Ok, {}, 1,
       generation + "serialno: key SOFTWARE\\MICROSOFT\\KIRV in the earlier place is volatile: a "
                    "serial number stored under it would not survive a restart\n",
       true, Store::Nothing},
      {"a bad value in the earlier place", none, number, "", "", Kind::Ok, {}, 0, "", false,
       Store::NewNumber},
      {"an earlier place that cannot be read", none, good, "", "OpenKey", Kind::Failed, {}, 3,
       generation + "Write output file '" + report +
           "' Error\n\nserialno: cannot open key SOFTWARE\\MICROSOFT\\KIRV in the earlier "
           "place: reason given by the system\n",
       false, Store::Nothing},
      {"a number under a volatile key", good, none, "volatile", "", Kind::Ok, {}, 1,
       generation + "serialno: key SOFTWARE\\MICROSOFT\\KIRV is volatile: a serial number "
                    "stored under it would not survive a restart\n",
       true, Store::Pinned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    FakeRegistry earlier;
    earlier.placeName = "the earlier place";
    if (c.earlier.type != ValueType::None) earlier.keys[kKey][kStoreValueName] = c.earlier;
    const auto fail = [&](FakeRegistry& place, const std::string& failing) {
      if (failing == "volatile") {
        place.volatileKeys = true;
      } else if (!failing.empty()) {
        place.failing[failing] = Failure(c.kind);
      }
    };
    fail(earlier, c.earlierFailing);
    registry = FakeRegistry();
    registry.earlier = &earlier;
    if (c.store.type != ValueType::None) registry.keys[kKey][kStoreValueName] = c.store;
    fail(registry, c.storeFailing);
    lock.answer = c.lockAnswer;

    EXPECT_EQ(Run(report), c.status);
    EXPECT_EQ(stderrText, c.stderrText);
    const std::string pinned = std::string("SerialNo = ") + kPlainText + kLineEnd;
    if (c.reportsPinned) {
      EXPECT_EQ(Report(), pinned);
    } else if (c.status == 0) {
      EXPECT_EQ(Report().rfind("SerialNo = ", 0), 0u) << Report();
      EXPECT_NE(Report(), pinned);
    }
    const bool hasValue = registry.keys.count(kKey) && registry.keys[kKey].count(kStoreValueName);
    switch (c.after) {
      case Store::Nothing:
        EXPECT_FALSE(hasValue);
        break;
      case Store::Pinned:
        EXPECT_EQ(hasValue ? Stored() : "", good.data);
        break;
      case Store::NewNumber:
        EXPECT_TRUE(hasValue && Stored() != good.data && Stored().size() == 39u);
        break;
    }
    for (const std::string& call : earlier.calls) {
      EXPECT_TRUE(call != "CreateKey" && call != "SetValue") << "the earlier place was written";
    }
    if (c.store.type != ValueType::None) {
      EXPECT_EQ(std::count(registry.calls.begin(), registry.calls.end(), "SetValue"), 0);
    }
  }
  lock.answer = Status::Ok();
}

}  // namespace

namespace {

// What the store holds once a run holds the lock decides what it reports
// and keeps, whatever its first load found: a number stored meanwhile where
// 32-bit programs look is reported and never written over, a number that
// appeared where earlier versions kept it is taken up and copied, and one
// that vanished or went bad while the run waited is told as such.
TEST_F(RunTest, WhatTheLoadUnderTheLockFindsIsWhatIsKept) {
  const std::string generation =
      "Generate Serial Number Error.\nSee the output file '" + report + "' for more details.\n\n";
  const std::string notCopied =
      "serialno: the serial number found only in the earlier place is not kept where 32-bit "
      "programs look: ";
  const FakeRegistry::Value good{ValueType::String, StoredText(kPlain) + '\0'};
  const FakeRegistry::Value other{ValueType::String,
                                  std::string("{0123ABCD-4567-89EF-0123-456789ABCDEF}") + '\0'};
  const FakeRegistry::Value number{ValueType::Dword, std::string("\1\0\0\0", 4)};
  const FakeRegistry::Value none{ValueType::None, ""};
  enum class Reported { Pinned, Other, ErrorLine };
  const auto put = [](FakeRegistry& place, const FakeRegistry::Value& value) {
    if (value.type == ValueType::None) {
      place.keys[kKey].erase(kStoreValueName);
    } else {
      place.keys[kKey][kStoreValueName] = value;
    }
  };
  const struct {
    const char* situation;
    FakeRegistry::Value store, earlier;  // at the first load; None: nothing
    std::function<void(FakeRegistry& store, FakeRegistry& earlier)> whileWaiting;
    LockAnswer lockAnswer;
    int status;
    std::string stderrText;
    Reported reported;
    FakeRegistry::Value storeAfter;
  } cases[] = {
      {"a number stored where 32-bit programs look while a run taking one up waits", none, good,
       [&](FakeRegistry& store, FakeRegistry&) { put(store, other); }, {}, 0, "",
       Reported::Other, other},
      {"a first run meets a number where earlier versions kept it", none, none,
       [&](FakeRegistry&, FakeRegistry& earlier) { put(earlier, good); }, {}, 0, "",
       Reported::Pinned, good},
      {"... and another run held the lock", none, none,
       [&](FakeRegistry&, FakeRegistry& earlier) { put(earlier, good); }, LockAnswer::Busy(), 1,
       generation + notCopied + "another run held the test's lock\n", Reported::Pinned, none},
      {"the number where earlier versions kept it changed to another", none, good,
       [&](FakeRegistry&, FakeRegistry& earlier) { put(earlier, other); }, {}, 0, "",
       Reported::Other, other},
      {"a bad value stored where 32-bit programs look while a run taking one up waits", none,
       good, [&](FakeRegistry& store, FakeRegistry&) { put(store, number); }, {}, 1,
       generation + notCopied +
           "the value there changed while this run waited: Invalid data type for "
           "'EncodedSerialNumber'\n",
       Reported::Pinned, number},
      {"the number taken up vanished", none, good,
       [&](FakeRegistry&, FakeRegistry& earlier) { earlier.keys.clear(); }, {}, 1,
       generation + notCopied + "the value in the earlier place vanished while this run waited\n",
       Reported::Pinned, none},
      {"the number taken up went bad", none, good,
       [&](FakeRegistry&, FakeRegistry& earlier) {
         put(earlier, {ValueType::String, std::string("hello\0", 6)});
       },
       {}, 1,
       generation + notCopied +
           "the value in the earlier place changed while this run waited: 'hello' is not a valid "
           "GUID value\n",
       Reported::Pinned, none},
      {"where 32-bit programs look cannot be read any more", none, good,
       [&](FakeRegistry& store, FakeRegistry&) { store.failing["ReadValue"] = Failure(); }, {}, 3,
       generation + "Write output file '" + report +
           "' Error\n\nserialno: cannot read value EncodedSerialNumber of key "
           "SOFTWARE\\MICROSOFT\\KIRV: reason given by the system\n",
       Reported::ErrorLine, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    FakeRegistry earlier;
    earlier.placeName = "the earlier place";
    if (c.earlier.type != ValueType::None) put(earlier, c.earlier);
    registry = FakeRegistry();
    registry.earlier = &earlier;
    if (c.store.type != ValueType::None) put(registry, c.store);
    lock.answer = c.lockAnswer;
    lock.onAcquire = [&] { c.whileWaiting(registry, earlier); };

    EXPECT_EQ(Run(report), c.status);
    EXPECT_EQ(stderrText, c.stderrText);
    const std::string pinned = std::string("SerialNo = ") + kPlainText + kLineEnd;
    const std::string reported = Report();
    switch (c.reported) {
      case Reported::Pinned:
        EXPECT_EQ(reported, pinned);
        break;
      case Reported::Other:
        EXPECT_EQ(reported.rfind("SerialNo = ", 0), 0u) << reported;
        EXPECT_NE(reported, pinned);
        break;
      case Reported::ErrorLine:
        EXPECT_EQ(reported, ErrorLine("Failed to get data for 'EncodedSerialNumber'"));
        break;
    }
    const bool hasValue = registry.keys.count(kKey) && registry.keys[kKey].count(kStoreValueName);
    EXPECT_EQ(hasValue, c.storeAfter.type != ValueType::None);
    if (hasValue) {
      EXPECT_EQ(registry.keys[kKey][kStoreValueName].data, c.storeAfter.data);
      EXPECT_EQ(registry.keys[kKey][kStoreValueName].type, c.storeAfter.type);
    }
    for (const std::string& call : earlier.calls) {
      EXPECT_TRUE(call != "CreateKey" && call != "SetValue") << "the earlier place was written";
    }
    // What was reported as kept is what the next run reports.
    if (c.status == 0) {
      lock.answer = Status::Ok();
      lock.onAcquire = nullptr;
      EXPECT_EQ(Run(report), 0);
      EXPECT_EQ(Report(), reported);
    }
  }
  lock.answer = Status::Ok();
  lock.onAcquire = nullptr;
}

}  // namespace
