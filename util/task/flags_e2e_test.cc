// The flags of status values, tasks and free lists, as the evaluator's
// command line sees them.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs `command` through the shell; returns its wait status and output
// (standard output and standard error together).
int RunShell(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, n);
  return pclose(pipe);
}

TEST(StatusFlagsE2eTest, HelpfullListsTheFlagsAndTheRetiredFlagIsAccepted) {
  std::string help;
  RunShell(std::string(QUORIX_EVALUATOR_PATH) + " --helpfull", &help);
  for (const char* flag :
       {"--util_status_save_stack_trace (Save and display the full stack trace of the",
        "--task_legacy_capture_context (Whether to capture the ambient Context for",
        "--use_freelists (If this is unset, all freelist functionality will be"}) {
    EXPECT_THAT(help, HasSubstr(flag));
  }
  std::string retired;
  const int status =
      RunShell(std::string(QUORIX_EVALUATOR_PATH) + " --expensive_freelist_debug_check --version", &retired);
  ASSERT_TRUE(WIFEXITED(status)) << retired;
  EXPECT_EQ(WEXITSTATUS(status), 0) << retired;
  EXPECT_THAT(retired, Not(HasSubstr("Unknown command line flag")));
}

}  // namespace
