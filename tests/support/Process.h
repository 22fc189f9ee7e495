#pragma once

#include <string>
#include <utility>
#include <vector>

// Runs a built program the way a user or a script would.
struct ProcessRun {
  std::vector<std::string> args;                                 // args[0] is the program's path
  std::string workingFolder;                                     // empty: the test's own
  std::vector<std::pair<std::string, std::string>> environment;  // added to the test's
  bool unprivileged = false;  // as an ordinary user (needs CanStartAsOrdinaryUser())
  bool stderrReaderGone = false;  // standard error is a pipe that no one reads any more
};

struct ProcessResult {
  int status = -1;
  std::string stdoutText;
  std::string stderrText;
};

// Starts every run before it waits for any, so that they overlap.
std::vector<ProcessResult> RunTogether(const std::vector<ProcessRun>& runs);
ProcessResult RunProcess(const ProcessRun& run);

// A program built into the same folder as the running test.
std::string ProgramBesideTests(const std::string& name);

// A copy of that program for runs as an ordinary user, made once per test
// process in a folder of its own that every user may enter: the build's own
// folders may be closed to them (a checkout in root's home, a package
// build's staging folder). Whether they reach it is probed by SECOND_USER.
std::string ProgramOtherUsersReach(const std::string& name);

// Whether a run can be started as an ordinary user (ProcessRun::unprivileged):
// only a test that runs as root can switch to one.
bool CanStartAsOrdinaryUser();
