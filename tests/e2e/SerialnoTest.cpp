// Runs the built program as an administrator's script would, against a store
// prepared for each case, and checks status, standard error, report bytes and
// the stored value.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "serial/GuidText.h"
#include "store/ScrambledForm.h"
#include "tests/support/Platform.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/Process.h"
#include "tests/support/StoreFixture.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// SerialIn matches this against the whole report, so extra text before or after the line makes it
// fail. Digits must be upper case, and either platform's line end passes; tests that care compare
// with kLineEnd themselves.
const std::regex kSerialLine(
    "SerialNo = ([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\r?\n");

class SerialnoTest : public ::testing::Test {
 protected:
  // Open to every user, as /tmp is: sticky, so that no one renames what
  // another made there.
  SerialnoTest() { fs::permissions(folder.Path(), fs::perms::all | fs::perms::sticky_bit); }

  // Runs serialno in the test folder with the given arguments.
  ProcessResult Run(std::vector<std::string> args = {"report.txt"}) {
    args.insert(args.begin(), ProgramBesideTests("serialno"));
    return RunProcess({args, folder.Path().string(), store.Environment()});
  }
  // As an ordinary user, from a copy that user can reach wherever the build is.
  ProcessResult RunUnprivileged() {
    return RunProcess({{ProgramOtherUsersReach("serialno"), "report.txt"},
                       folder.Path().string(),
                       store.Environment(),
                       true});
  }
  std::string Report(const std::string& name = "report.txt") const {
    return ReadFileBytes(folder / name);
  }
  // The serial number in a report, or "" when it holds none.
  static std::string SerialIn(const std::string& report) {
    std::smatch match;
    return std::regex_match(report, match, kSerialLine) ? match[1].str() : "";
  }
  std::string StoredBytes() const {
    ValueType type;
    std::string bytes;
    if (!store.GetValue(type, bytes)) return "<none>";
    EXPECT_EQ(type, ValueType::String);
    return bytes;
  }
  // What the stored value holds for the serial number in a report.
  static std::string StoredFor(const std::string& serial) {
    GUID plain{};
    BracedTextToGuid("{" + serial + "}", plain);
    return GuidToBracedText(Scramble(plain)) + '\0';
  }
  // "Write output file 'PATH' Error", then what failed with the system's own
  // reason, which each platform words its own way.
  static void ExpectReportNotWritten(const std::string& stderrText, const std::string& path) {
    const std::string told = InTextMode("Write output file '" + path +
                                        "' Error\n\nserialno: cannot write the report '" + path +
                                        "': ");
    EXPECT_EQ(stderrText.substr(0, told.size()), told) << stderrText;
    EXPECT_GT(stderrText.size(), told.size() + 2) << "no reason given";
    EXPECT_EQ(stderrText.find('\n', told.size()) + 1, stderrText.size()) << stderrText;
  }
  static std::string ErrorLine(const std::string& message) {
    return "Generate Serial Number Error > " + message + kLineEnd;
  }

  StoreFixture store;
  TempFolder folder;
};

TEST_F(SerialnoTest, FirstRunStoresASerialNumberAndLaterRunsReportIt) {
  ASSERT_FALSE(store.KeyExists());
  const ProcessResult first = Run();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.stderrText, "");
  EXPECT_EQ(first.stdoutText, "");
  const std::string serial = SerialIn(Report());
  // Stops here because the comparisons below mean nothing without a serial number.
  ASSERT_NE(serial, "") << Report();
  EXPECT_EQ(Report(), "SerialNo = " + serial + kLineEnd);
  const std::string stored = StoredBytes();
  EXPECT_EQ(stored, StoredFor(serial));

  // Both later runs must report the first number and leave the stored bytes alone; a run that made
  // a new number would fail on both counts.
  for (int run = 0; run < 2; ++run) {
    const ProcessResult later = Run();
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.stderrText, "");
    EXPECT_EQ(SerialIn(Report()), serial);
    EXPECT_EQ(StoredBytes(), stored);
  }
}

TEST_F(SerialnoTest, AStoredSerialNumberIsReportedAsItIs) {
  const std::string serial = "0123ABCD-4567-89EF-0123-456789ABCDEF";  // need not be shaped
  const std::string withNul = StoredFor(serial);
  // Cutting the 39 bytes to 38 drops just the NUL and leaves the closing brace in place.
  for (const std::string& bytes : {withNul, withNul.substr(0, 38)}) {
    SCOPED_TRACE(bytes.size() == 39 ? "ending in a NUL" : "without a NUL");
    store.PutValue(ValueType::String, bytes);
    // As the store gives it back, whatever it makes of a missing NUL.
    const std::string before = StoredBytes();
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(Report(), "SerialNo = " + serial + kLineEnd);
    EXPECT_EQ(StoredBytes(), before) << "a loaded value was rewritten";
  }
}

TEST_F(SerialnoTest, BytesAfterAnEmbeddedNulAreIgnored) {
  const std::string serial = "0123ABCD-4567-89EF-0123-456789ABCDEF";
  // StoredFor already ends in a NUL, so the junk lies behind it: 39 + 13 + 1 = 53 bytes. The
  // program must read the first 38 characters and leave all 53 bytes in the store.
  const std::string bytes = StoredFor(serial) + "trailing junk" + '\0';
  store.PutValue(ValueType::String, bytes);
  EXPECT_EQ(Run().status, 0);
  EXPECT_EQ(Report(), "SerialNo = " + serial + kLineEnd);
  EXPECT_EQ(StoredBytes(), bytes) << "a loaded value was rewritten";
}

TEST_F(SerialnoTest, BadStoredValuesAreReportedAndReplaced) {
  // Byte strings with NULs inside are built with an explicit length, since construction from a
  // plain literal would stop at the first NUL. "not a serial" is 12 characters, so 13 includes its
  // NUL.
  const struct {
    const char* situation;
    ValueType type;
    std::string bytes;
    std::string reportError;  // empty: nothing is recorded, a new number is reported
  } cases[] = {
      {"a number", ValueType::Dword, std::string("\x2A\0\0\0", 4),
       "Invalid data type for 'EncodedSerialNumber'"},
      {"an empty string", ValueType::String, std::string(1, '\0'), ""},
      {"a text that is not a GUID", ValueType::String, std::string("not a serial\0", 13),
       "'not a serial' is not a valid GUID value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    store.PutValue(c.type, c.bytes);
    const ProcessResult result = Run();
    // An empty text counts as nothing stored, so the run succeeds quietly. The other cases put the
    // error in the report in place of a number, so the replacement first becomes visible in the
    // report of the next run.
    if (c.reportError.empty()) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.stderrText, "");
      EXPECT_EQ(StoredBytes(), StoredFor(SerialIn(Report())));
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.stderrText, InTextMode("Write output file 'report.txt' Error\n\n"));
      EXPECT_EQ(Report(), ErrorLine(c.reportError));
    }
    // The replacement is kept: the next run loads it cleanly.
    const std::string stored = StoredBytes();
    // A 39-byte value shows that the bad one was already replaced by the failing run, before the
    // second run starts.
    ASSERT_EQ(stored.size(), 39u);
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(StoredFor(SerialIn(Report())), stored);
  }
}

TEST_F(SerialnoTest, AFolderAsReportPathFailsTheReportButKeepsTheNumber) {
  fs::create_directory(folder / "taken");
  const ProcessResult result = Run({"taken"});
  EXPECT_EQ(result.status, 2);
  ExpectReportNotWritten(result.stderrText, "taken");
  EXPECT_TRUE(fs::is_directory(folder / "taken"));
  // The number is stored even though the report failed, so the failure does not cost the machine
  // its number.
  EXPECT_EQ(StoredBytes().size(), 39u);
}

TEST_F(SerialnoTest, NoOrAnEmptyArgumentUsesTheDefaultReport) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    // Without this, the second pass could succeed on the file left by the first.
    fs::remove(folder / "serialno.txt");
    const ProcessResult result = Run(args);
    EXPECT_EQ(result.status, 0) << args.size();
    EXPECT_NE(SerialIn(Report("serialno.txt")), "") << args.size();
  }
  // Messages name the default path as the program spells it.
  fs::remove(folder / "serialno.txt");
  // A folder in place of the default report forces the write to fail, which is the way to see the
  // default path in a message.
  fs::create_directory(folder / "serialno.txt");
  const ProcessResult result = Run({""});
  EXPECT_EQ(result.status, 2);
  ExpectReportNotWritten(result.stderrText, kDefaultReport);
}

TEST_F(SerialnoTest, FurtherArgumentsAreIgnored) {
  EXPECT_EQ(Run({"report.txt", "extra", "more"}).status, 0);
  EXPECT_NE(SerialIn(Report()), "");
  EXPECT_FALSE(fs::exists(folder / "extra"));
}

TEST_F(SerialnoTest, AFullDiskIsReported) {
  const ProcessResult result = Run({kFullDiskPath});
  EXPECT_EQ(result.status, 2);
  ExpectReportNotWritten(result.stderrText, kFullDiskPath);
  EXPECT_EQ(StoredBytes().size(), 39u);
}

TEST_F(SerialnoTest, AUserWhoCannotWriteTheStore) {
  SKIP_UNLESS(SecondUser);
  // Nothing stored: the new number is reported, not kept.
  const ProcessResult unstored = RunUnprivileged();
  // Status 1 means the number could not be kept, although the report was written. Status 2 covers
  // a failed report or a bad stored value, and 3 an unknown option.
  EXPECT_EQ(unstored.status, 1);
  // The fixed message, then what failed and the system's own reason.
  const std::string fixed = InTextMode(
      "Generate Serial Number Error.\nSee the output file 'report.txt' for more details.\n\n"
      "serialno: cannot create key SOFTWARE\\MICROSOFT\\KIRV: ");
  EXPECT_EQ(unstored.stderrText.substr(0, fixed.size()), fixed);
  EXPECT_GT(unstored.stderrText.size(), fixed.size() + std::string(kLineEnd).size());
  EXPECT_NE(SerialIn(Report()), "");
  EXPECT_FALSE(store.KeyExists());

  // Once an administrator's run stored one, the ordinary user reads it.
  ASSERT_EQ(Run().status, 0);
  // Taken before the next run, which overwrites the same report.txt.
  const std::string serial = SerialIn(Report());
  const ProcessResult loaded = RunUnprivileged();
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.stderrText, "");
  EXPECT_EQ(SerialIn(Report()), serial);
}

}  // namespace

namespace {

TEST_F(SerialnoTest, FirstRunsStartedTogetherAgreeOnOneSerialNumber) {
  constexpr int kRuns = 12;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The race to store the first number can happen only once per store, so each round needs an
    // empty one.
    StoreFixture fresh;  // nothing stored
    std::vector<ProcessRun> runs;
    for (int i = 0; i < kRuns; ++i) {
      // Each run gets its own report file, so that the number every single process settled on can
      // be checked afterwards.
      runs.push_back({{ProgramBesideTests("serialno"), "report" + std::to_string(i) + ".txt"},
                      folder.Path().string(),
                      fresh.Environment()});
    }
    const std::vector<ProcessResult> results = RunTogether(runs);
    ValueType type;
    std::string stored;
    ASSERT_TRUE(fresh.GetValue(type, stored));
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(results[i].status, 0) << "run " << i << ": " << results[i].stderrText;
      // Comparing every report with the one stored value also proves that the runs agree with each
      // other. A report left from an earlier round would hold that round's number and fail here.
      EXPECT_EQ(StoredFor(SerialIn(Report("report" + std::to_string(i) + ".txt"))), stored)
          << "run " << i << " reported a number the machine does not keep";
    }
  }
}

}  // namespace

namespace {

TEST_F(SerialnoTest, HostileStoredTextsAreReportedInOneLineAndReplaced) {
  std::string everyByte;
  // Starts at 1 because a NUL would end the text early. The case below uses the 255 bytes twice,
  // giving 510.
  for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
  // The forged line must come out with its newline as a backslash and an n, so it can't start a
  // line of its own. The expected start ends before the CR and escape bytes, whose spelling is
  // left open; the printable check below still covers them.
  const struct {
    const char* situation;
    std::string text;
    std::string reportStart;
  } cases[] = {
      {"a megabyte of text", std::string(1 << 20, 'A'),
       "Generate Serial Number Error > Invalid data size for 'EncodedSerialNumber'"},
      {"bytes that are not text", everyByte + everyByte, "Generate Serial Number Error > '"},
      {"a forged report line", "x\nSerialNo = 01234567-89AB-CDEF-0123-456789ABCDEF\r\n\x1B[2J",
       "Generate Serial Number Error > 'x\\nSerialNo = 01234567-89AB-CDEF-0123-456789ABCDEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    store.PutValue(ValueType::String, c.text + '\0');
    const ProcessResult result = Run();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.stderrText, InTextMode("Write output file 'report.txt' Error\n\n"));
    const std::string report = Report();
    // One line of bounded length, every byte of it printable.
    const std::string line = report.substr(0, report.size() - std::string(kLineEnd).size());
    // The line was cut by length alone, so joining it to kLineEnd again proves that the report
    // really ended that way. An empty report fails here too.
    EXPECT_EQ(report, line + kLineEnd);
    EXPECT_LT(report.size(), 600u);
    // rfind with position 0 looks only at the start of the text, which makes this a prefix test.
    EXPECT_EQ(report.rfind(c.reportStart, 0), 0u) << report;
    for (char byte : line) {
      // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it
      // is unsigned they fail the upper one. The cast to int prints a number instead of the raw
      // byte.
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int(byte) << " in " << line;
    }
    const std::string stored = StoredBytes();
    ASSERT_EQ(stored.size(), 39u);
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(StoredFor(SerialIn(Report())), stored);
  }
}

}  // namespace

namespace {

// Login scripts read the report right after their own run while other runs
// rewrite it: every read must find the whole line.
TEST_F(SerialnoTest, AReportReadWhileOtherRunsRewriteItIsAlwaysWhole) {
  // Storing the number first means that all later runs write identical bytes, so any difference
  // the reader sees is a damaged or incomplete report.
  ASSERT_EQ(Run().status, 0);
  const std::string expected = Report();
  std::atomic<bool> done{false};
  // These plain variables are written by the reader thread and read here only after join, which
  // orders the accesses. Only the done flag is shared while both threads run, so only it is
  // atomic.
  int reads = 0;
  int wrong = 0;
  std::string seen;
  std::thread reader([&] {
    while (!done) {
      const std::string read = Report();
      ++reads;
      if (read != expected) {
        ++wrong;
        seen = read;
      }
    }
  });
  // Six identical runs share one report path on purpose, so they compete to replace the same file:
  // 60 rewrites over the ten rounds.
  std::vector<ProcessRun> runs(
      6, {{ProgramBesideTests("serialno"), "report.txt"}, folder.Path().string(),
          store.Environment()});
  for (int round = 0; round < 10; ++round) {
    // EXPECT keeps going after a failure. An ASSERT would return while the reader is still
    // joinable, and destroying a joinable std::thread ends the whole test program.
    for (const ProcessResult& result : RunTogether(runs)) EXPECT_EQ(result.status, 0);
  }
  // Must come before join, or the reader would loop forever.
  done = true;
  reader.join();
  // Where this is false the reads are not judged; the final content and the folder listing below
  // still are.
  if (kReadersSeeRenamesWhole) {
    EXPECT_EQ(wrong, 0) << "of " << reads << " reads; one found '" << seen << "'";
  }
  EXPECT_EQ(Report(), expected);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.Path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"report.txt"}) << "a temporary file was left";
}

}  // namespace

namespace {

// Directory order is unspecified, so compare the result only with an empty or one-entry list, or
// sort it first.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Asking for help or the version must be safe on a master image: no number
// is made, no file appears.
TEST_F(SerialnoTest, HelpAndVersionTouchNothing) {
  std::vector<std::string> helps = {"--help", "-h"};
  if (kIsWindows) helps.insert(helps.end(), {"/?", "-?"});
  for (const std::string& help : helps) {
    const ProcessResult result = Run({help});
    EXPECT_EQ(result.status, 0) << help;
    EXPECT_EQ(result.stdoutText.rfind(InTextMode("Usage: serialno [--] [REPORT]\n"), 0), 0u)
        << result.stdoutText;
    EXPECT_NE(result.stdoutText.find("--version"), std::string::npos);
    EXPECT_EQ(result.stderrText, "");
  }
  for (const char* version : {"--version", "-V"}) {
    const ProcessResult result = Run({version});
    EXPECT_EQ(result.status, 0);
    // The version macro is joined to its neighbours as adjacent literals, so it must expand to a
    // string literal.
    EXPECT_EQ(result.stdoutText.rfind(InTextMode("serialno " SERIALNO_VERSION "\nCopyright "), 0),
              0u)
        << result.stdoutText;
    EXPECT_NE(result.stdoutText.find("License"), std::string::npos) << result.stdoutText;
    EXPECT_EQ(result.stderrText, "");
  }
  // Checked once after all the runs, since a key or file made by any of them would still be there.
  EXPECT_FALSE(store.KeyExists());
  EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{});
}

// A mistyped option would otherwise make and store the machine's number and
// a report of that name: on a master image, the very number it must not have.
TEST_F(SerialnoTest, AMistypedOptionTouchesNothing) {
  // Options are case sensitive: "-v" is unknown although "-V" prints the version.
  std::vector<std::string> mistyped = {"-version", "--verison", "-v", "--usage", "-x",
                                       "--help=foo"};
  // "-?" asks for help on Windows and is an unknown option elsewhere, so it is tried here only on
  // other platforms.
  if (kIsWindows) {
    mistyped.insert(mistyped.end(), {"-help", "-H", "--HELP"});
  } else {
    mistyped.push_back("-?");
  }
  for (const std::string& option : mistyped) {
    SCOPED_TRACE(option);
    // The valid report name after the option must go unused as well; the empty folder at the end
    // confirms it.
    const ProcessResult result = Run({option, "report.txt"});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(result.stderrText.rfind(InTextMode("serialno: unknown option '" + option + "'"), 0),
              0u)
        << result.stderrText;
    // The message shows how to use such a name as a report after all, by putting "--" before it.
    EXPECT_NE(result.stderrText.find("serialno -- " + option), std::string::npos);
    EXPECT_NE(result.stderrText.find("Usage: serialno [--] [REPORT]"), std::string::npos);
  }
  EXPECT_FALSE(store.KeyExists());
  EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{});
}

TEST_F(SerialnoTest, ADashSendsTheReportToStandardOutput) {
  const ProcessResult result = Run({"-"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stderrText, "");
  // SerialIn needs a full match, so standard output must hold the report line and nothing else.
  const std::string serial = SerialIn(result.stdoutText);
  ASSERT_NE(serial, "") << result.stdoutText;
  EXPECT_EQ(StoredBytes(), StoredFor(serial));
  EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{});
}

TEST_F(SerialnoTest, ADoubleDashTakesTheNextArgumentAsTheReport) {
  // Without the "--", these names would print the help or send the report to standard output.
  // Empty output and a file of that name show that neither happened.
  for (const char* name : {"--help", "-"}) {
    const ProcessResult result = Run({"--", name});
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_NE(SerialIn(Report(name)), "") << name;
  }
}

}  // namespace
