// What the evaluator of the log writer's tests (placement_evaluator_logger_hooks)
// adds to the evaluator: two settings of the "Logger" thread, each read from
// the environment when the thread starts (thread/logger.cc calls
// QuorixLoggerThreadStartedForTesting there, before the thread takes its
// first record):
//  - QUORIX_FAIL_LOGGER_ALLOCATION=N fails the N-th allocation the "Logger"
//    thread makes from then on (base/allocation_failure_injector.h, which
//    this program links in place of the allocator). With
//    QUORIX_ALLOCATION_FAILURES_FILE naming a file, the injector appends the
//    failed allocation's stack to it: a test that finds no line there knows
//    that the thread made fewer than N allocations.
//  - QUORIX_EXIT_FLUSH_WAIT_MS=M sets the exit's bound on its wait for the
//    "Logger" thread to M milliseconds (threadlogger's 10 s otherwise), so
//    that a test of a stuck thread ends in a moment.
// Values that are not numbers are ignored.
#include <cstdint>
#include <cstdlib>

#include "absl/strings/numbers.h"
#include "absl/time/time.h"
#include "base/allocation_failure_injector.h"
#include "thread/logger.h"

namespace {

// The record of the failed allocation: the thread's arming keeps it until
// the process ends.
allocation_failure::FailureRecord g_failure_record;

bool NumberFromEnvironment(const char* name, int64_t* value) {
  const char* const text = std::getenv(name);
  return text != nullptr && absl::SimpleAtoi(text, value) && *value > 0;
}

}  // namespace

extern "C" void QuorixLoggerThreadStartedForTesting() {
  int64_t value = 0;
  if (NumberFromEnvironment("QUORIX_EXIT_FLUSH_WAIT_MS", &value)) {
    threadlogger::internal::SetExitFlushWaitForTesting(absl::Milliseconds(value));
  }
  // Last: what the settings above do is not counted.
  if (NumberFromEnvironment("QUORIX_FAIL_LOGGER_ALLOCATION", &value)) {
    allocation_failure::Arm(value, &g_failure_record);
  }
}
