// The main() of test programs that need no started process: the
// framework's own, plus --quorix_test_sources (base/test_sources.h), with
// which each CTest entry of a shared test program runs its own cases, and
// the test programs' limits (base/test_limits.h).
#include "base/test_limits.h"
#include "base/test_sources.h"
#include "gtest/gtest.h"

int main(int argc, char** argv) {
  base_testing::LowerSoftCoreLimit();
  testing::InitGoogleTest(&argc, argv);
  base_testing::RestrictTestsToSources(&argc, argv);
  return RUN_ALL_TESTS();
}
