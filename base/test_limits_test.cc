// The limits a test program runs under (base/test_limits.h), seen from
// inside: the cases run in each kind of test main.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/child_process_test_util.h"
#include "gtest/gtest.h"

namespace {

// The soft and hard "Max core file size" of /proc/<pid>/limits, as printed.
std::pair<std::string, std::string> CoreLimitsOf(const std::string& pid) {
  const std::string text = base_testing::ReadFileOrEmpty("/proc/" + pid + "/limits");
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    if (!absl::ConsumePrefix(&line, "Max core file size")) continue;
    std::vector<std::string> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (fields.size() >= 2) return {fields[0], fields[1]};
  }
  return {"?", "?"};
}

// No core of the test program or of its death tests' children, whatever the
// caller's shell allows; the hard limit is the caller's (the parent's: CTest
// or the shell), so that a test may raise its child's soft limit again.
TEST(TestLimitsTest, NoCoreOfTheTestsOwnAndTheCallersHardLimit) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, 0u);
  const auto own = CoreLimitsOf("self");
  EXPECT_EQ(own.first, "0");
  const auto caller = CoreLimitsOf(std::to_string(getppid()));
  EXPECT_EQ(own.second, caller.second) << "the caller's limits: " << caller.first << " "
                                       << caller.second;
}

// The same case in a fresh run of this program whose caller allows cores up
// to the hard limit (`ulimit -S -c` as the shell would set it): the test
// main lowers the limit whatever it inherits.
TEST(TestLimitsTest, CoresAllowedByTheCallerAreStillOff) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  if (limit.rlim_max == 0) {
    GTEST_SKIP() << "the hard core-file limit is 0: no caller here allows cores";
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const base_testing::ChildResult run = base_testing::RunChild(
      {"/bin/sh", "-c",
       "ulimit -S -c \"$(ulimit -H -c)\" && [ \"$(ulimit -S -c)\" != 0 ] && exec \"$0\" "
       "--gtest_filter=TestLimitsTest.NoCoreOfTheTestsOwnAndTheCallersHardLimit",
       self});
  EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0)
      << run.stdout_text << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("[  PASSED  ] 1 test."), std::string::npos) << run.stdout_text;
}

}  // namespace
