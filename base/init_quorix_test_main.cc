// The main() of test binaries that need a started process (code that calls
// CheckNotDuringInit, say): GoogleTest takes its own flags first, then the
// sources a CTest entry runs (base/test_sources.h), then InitQuorix parses
// the rest as the program's flags, then the tests run, under the test
// programs' limits (base/test_limits.h).
#include "base/init_quorix.h"
#include "base/test_limits.h"
#include "base/test_sources.h"
#include "gtest/gtest.h"

int main(int argc, char** argv) {
  base_testing::LowerSoftCoreLimit();
  testing::InitGoogleTest(&argc, argv);
  base_testing::RestrictTestsToSources(&argc, argv);
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  return RUN_ALL_TESTS();
}
