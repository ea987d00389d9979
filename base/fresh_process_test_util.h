// Test helper: runs a statement in a fresh process of the test binary, for
// behaviour fixed once per process (probes, settings read at start-up).
//
//   TEST(ProbeTest, SeesTheFake) {
//     EXPECT_PASSES_IN_FRESH_PROCESS({
//       InstallFake();
//       EXPECT_TRUE(Probe());
//     });
//   }
//
// The statement runs in a death-test child started with the "threadsafe"
// style, which executes the test binary anew up to this point of the test,
// so nothing the parent process did is seen there. The child exits with
// status 0 when the statement ran without a test failure and 1 otherwise
// (its failure messages are printed with the death test's output). ASSERT_*
// inside a lambda called by the statement ends that lambda only.
//
// For tests only.
#ifndef BASE_FRESH_PROCESS_TEST_UTIL_H_
#define BASE_FRESH_PROCESS_TEST_UTIL_H_

#include <unistd.h>

#include <cstdio>

#include "gtest/gtest.h"

#define EXPECT_PASSES_IN_FRESH_PROCESS(...)                                 \
  do {                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                         \
    auto fresh_process_statement = [&] { __VA_ARGS__; };                    \
    EXPECT_EXIT((fresh_process_statement(), std::fflush(nullptr),           \
                 _exit(::testing::Test::HasFailure() ? 1 : 0)),             \
                ::testing::ExitedWithCode(0), "");                          \
  } while (0)

// Expects `statement`, run in a fresh process, to end the process with a
// message on standard error matching `matcher` (a regex or a matcher).
#define EXPECT_DIES_IN_FRESH_PROCESS(statement, matcher) \
  do {                                                   \
    GTEST_FLAG_SET(death_test_style, "threadsafe");      \
    EXPECT_DEATH(statement, matcher);                    \
  } while (0)

#endif  // BASE_FRESH_PROCESS_TEST_UTIL_H_
