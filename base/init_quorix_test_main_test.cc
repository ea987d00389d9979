// The shared test main(): the process has started before the first test.
#include <stdlib.h>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "base/init_quorix.h"
#include "base/log_capture.h"
#include "gtest/gtest.h"

namespace {

TEST(InitQuorixTestMainTest, StartUpHasFinishedBeforeTheTests) {
  EXPECT_TRUE(InitQuorixDone());
  base_logging::LogCapture capture;
  CheckNotDuringInit("File");
  EXPECT_TRUE(capture.entries().empty());
  // The data directory is the test's scratch directory.
  const char* test_tmpdir = getenv("TEST_TMPDIR");
  ASSERT_NE(test_tmpdir, nullptr) << "run through ctest";
  EXPECT_EQ(absl::FindCommandLineFlag("datadir")->CurrentValue(), test_tmpdir);
}

}  // namespace
