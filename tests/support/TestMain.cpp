// The suites' entry point: GoogleTest's own, after the platform has set up
// the output that CTest reads the list of test cases from.
#include <gtest/gtest.h>

#include "tests/support/Platform.h"

int main(int argc, char** argv) {
  PrepareTestOutput();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
