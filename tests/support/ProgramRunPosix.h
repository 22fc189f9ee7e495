#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/StoreFixture.h"
#include "tests/support/StoreLayoutPosix.h"
#include "tests/support/TempFolder.h"

// The built POSIX program run as a user would, against a store of its own
// and a report in a test folder that every user may enter and make names in
// (so that runs as another user reach it too), sticky as /tmp is: what root
// makes there stays where it was made. The suites that judge the program
// from outside derive from it.
class ProgramRunPosix : public ::testing::Test {
 protected:
  ProgramRunPosix() { std::filesystem::permissions(folder.Path(), std::filesystem::perms(01777)); }

  std::string Root() const { return store.Environment().front().second; }
  std::string KeyFolder() const { return KeyFolderIn(Root()); }
  std::string ValueFile() const { return ValueFileIn(Root()); }

  // The program writing report.txt in the test folder, after `prefix` (a
  // tracer, say) when one is given.
  ProcessRun Program(std::vector<std::string> prefix = {}) const {
    prefix.push_back(ProgramBesideTests("serialno"));
    prefix.push_back("report.txt");
    return {prefix, folder.Path().string(), store.Environment()};
  }
  // Stores a number through a first run; returns the value file's bytes.
  std::string StoreOne() const {
    EXPECT_EQ(RunProcess(Program()).status, 0);
    return ReadFileBytes(ValueFile());
  }
  std::string Report() const { return ReadFileBytes(folder / "report.txt"); }

  StoreFixture store;
  TempFolder folder;
};
