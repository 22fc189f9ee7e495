#include <gtest/gtest.h>

#include <vector>

#include "app/CommandLine.h"
#include "tests/support/Platform.h"

namespace {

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
      {{"-x"}, Action::Run, "-x", false},
      {{"--helpful"}, Action::Run, "--helpful", false},
      {{"/help"}, Action::Run, "/help", false},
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

TEST(CommandLine, TheWindowsHelpSwitchOnlyOnWindows) {
  const char* argv[] = {"serialno", "/?"};
  EXPECT_EQ(ParseCommandLine(2, argv).action, kIsWindows ? Action::ShowHelp : Action::Run);
}

}  // namespace
