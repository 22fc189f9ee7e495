#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "app/CommandLine.h"
#include "tests/support/ManualPage.h"
#include "tests/support/Platform.h"

namespace {

// The manual page's SYNOPSIS as its reader sees it, one string per line
// (lines are broken by .br): the words of a font macro joined as man(7)
// sets them, .B and .I with spaces, the alternating ones (.BR, .RB, .RI ...)
// with none; "\-" a hyphen.
std::vector<std::string> ManualSynopsis() {
  std::istringstream page(kManualPage);
  std::vector<std::string> lines;
  std::string current;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(".SH", 0) == 0) {
      if (inside) break;
      inside = line == ".SH SYNOPSIS";
      continue;
    }
    if (!inside) continue;
    if (line == ".br") {
      lines.push_back(current);
      current.clear();
      continue;
    }
    std::istringstream words(line);
    std::string macro;
    if (line.front() == '.') words >> macro;
    const bool alternating = macro.size() == 3;
    std::string text;
    for (std::string word; words >> word;) {
      text += (text.empty() || alternating ? "" : " ") + word;
    }
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
    current += (current.empty() ? "" : " ") + text;
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

using Action = CommandLine::Action;

TEST(CommandLine, WhatEachFirstArgumentAsksFor) {
  const struct {
    std::vector<const char*> args;
    Action action;
    std::string reportPath;
    bool toStandardOutput;
  } cases[] = {
      {{}, Action::Run, kDefaultReport, false},
      {{""}, Action::Run, kDefaultReport, false},
      {{"report.txt", "--help"}, Action::Run, "report.txt", false},
      {{"--help"}, Action::ShowHelp, "", false},
      {{"-h", "report.txt"}, Action::ShowHelp, "", false},
      {{"--version"}, Action::ShowVersion, "", false},
      {{"-V"}, Action::ShowVersion, "", false},
      {{"-"}, Action::Run, "-", true},
      {{"--", "--help"}, Action::Run, "--help", false},
      {{"--", "-"}, Action::Run, "-", false},
      {{"--"}, Action::Run, kDefaultReport, false},
      {{"--", "-x"}, Action::Run, "-x", false},
      {{"/x.txt"}, Action::Run, "/x.txt", false},
      {{"/"}, Action::Run, "/", false},
      {{"--", "/x"}, Action::Run, "/x", false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"serialno"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(line.action, c.action) << shown;
    if (c.action == Action::Run) {
      EXPECT_EQ(line.reportPath, c.reportPath) << shown;
      EXPECT_EQ(line.toStandardOutput, c.toStandardOutput) << shown;
    }
  }
}

// A mistyped option must not become the name of a report: that run would
// make and store the number a master image must not have.
TEST(CommandLine, AnyOtherArgumentStartingWithADashIsAUsageError) {
  for (const char* arg : {"-x", "-v", "-version", "--verison", "--usage", "--help=foo",
                          "--helpful", "-help", "-H", "--HELP", "---", "-\x1B[2J"}) {
    const char* argv[] = {"serialno", arg, "report.txt"};
    const CommandLine line = ParseCommandLine(3, argv);
    EXPECT_EQ(line.action, Action::UsageError) << arg;
    EXPECT_EQ(line.unknownOption, arg);
    EXPECT_EQ(line.reportPath, "") << arg;
  }
}

TEST(CommandLine, TheWindowsHelpSwitchesOnlyOnWindows) {
  for (const char* arg : {"/?", "-?"}) {
    const char* argv[] = {"serialno", arg};
    const Action elsewhere = arg[0] == '-' ? Action::UsageError : Action::Run;
    EXPECT_EQ(ParseCommandLine(2, argv).action, kIsWindows ? Action::ShowHelp : elsewhere) << arg;
  }
}

// A Windows user's "/quiet" meant a switch; taken as a path it would make a
// report at the drive's root and store a number. Elsewhere "/x" is a path.
TEST(CommandLine, TheWindowsSwitchFormIsAUsageErrorOnlyOnWindows) {
  const struct {
    const char* arg;
    bool switchForm;
  } cases[] = {
      {"/x", true},    {"/quiet", true}, {"/S", true},   {"/help", true}, {"/x.txt", false},
      {"/x/y", false}, {"/x1", false},   {"//x", false}, {"/", false},    {"/x:", false},
      // Letters of any script, as the command line's wide text has them.
      {"/\xC3\xA9", true}, {"/gr\xC3\xBC\xC3\x9F", true}, {"/\xD0\xB6", true},
      {"/\xC3\xA9.txt", false}, {"/\xE2\x82\xAC", false},
  };
  for (const auto& c : cases) {
    const char* argv[] = {"serialno", c.arg};
    const CommandLine line = ParseCommandLine(2, argv);
    const bool refused = kIsWindows && c.switchForm;
    EXPECT_EQ(line.action, refused ? Action::UsageError : Action::Run) << c.arg;
    EXPECT_EQ(line.reportPath, refused ? "" : c.arg) << c.arg;
  }
  const std::string error = UsageErrorText("/x");
  EXPECT_NE(error.find("starts with '/', put '--' before it: serialno -- /x\n"), std::string::npos)
      << error;
}

// An argument the run ignores may hold anything, even text that converts to
// nothing; only those it reads must name what was given.
TEST(CommandLine, OnlyTheFirstArgumentAndTheOneAfterTheMarkerAreRead) {
  const struct {
    std::vector<const char*> argv;
    int position;
    bool read;
  } cases[] = {
      {{"serialno"}, 0, false},
      {{"serialno"}, 1, false},
      {{"serialno", "r.txt"}, 1, true},
      {{"serialno", "r.txt", "x"}, 2, false},
      {{"serialno", "--", "x"}, 2, true},
      {{"serialno", "--", "x", "y"}, 3, false},
      {{"serialno", "--help", "x"}, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadsArgument(static_cast<int>(c.argv.size()), c.argv.data(), c.position), c.read)
        << c.argv.size() << " arguments, position " << c.position;
  }
}

TEST(CommandLine, TheUsageBeginsWithTheManualPagesSynopsis) {
  const std::vector<std::string> lines = ManualSynopsis();
  ASSERT_EQ(lines.size(), 3u) << kManualPage;
  std::string synopsis = "Usage: " + lines.front() + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) synopsis += "       " + lines[i] + "\n";
  EXPECT_EQ(UsageText().rfind(synopsis, 0), 0u) << UsageText();
  const std::string error = UsageErrorText("-x");
  EXPECT_EQ(error.rfind("serialno: unknown option '-x'", 0), 0u) << error;
  EXPECT_NE(error.find("serialno -- -x\n"), std::string::npos) << error;
  EXPECT_NE(error.find(synopsis), std::string::npos) << error;
}

// The manual page's example writes the report its FILES section names, so
// that a reader who copies it finds the report where the page says it is.
TEST(ManualPage, TheExampleWritesTheReportItsFilesSectionNames) {
  const std::string page = kManualPage;
  const std::size_t examples = page.find("\n.SH EXAMPLES\n");
  ASSERT_NE(examples, std::string::npos);
  const std::size_t run = page.find("\nreport=/", examples);
  ASSERT_NE(run, std::string::npos) << "no POSIX report in the examples";
  const std::size_t at = run + std::string("\nreport=").size();
  const std::string report = page.substr(at, page.find('\n', at) - at);
  const std::size_t files = page.find("\n.SH FILES\n");
  ASSERT_NE(files, std::string::npos);
  const std::string listed = page.substr(files, page.find("\n.SH ", files + 1) - files);
  EXPECT_NE(listed.find("\n.I " + report + "\n"), std::string::npos) << report;
}

// As GNU's --help does, the usage ends by saying where the whole story is.
TEST(CommandLine, TheUsageEndsWithWhereToReadMore) {
  const std::string usage = UsageText();
  const std::string ending =
      "\nFull documentation: 'man serialno' on Linux; the README beside serialno.exe\n"
      "on Windows.\n";
  ASSERT_GE(usage.size(), ending.size()) << usage;
  EXPECT_EQ(usage.substr(usage.size() - ending.size()), ending) << usage;
}

}  // namespace
