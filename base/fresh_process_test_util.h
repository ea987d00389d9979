// Test helpers: run a statement in a child process of the test, for
// behaviour fixed once per process (probes, settings read at start-up).
//
//   TEST(ProbeTest, SeesTheFake) {
//     EXPECT_PASSES_IN_CHILD_PROCESS({
//       InstallFake();
//       EXPECT_TRUE(Probe());
//     });
//   }
//
// EXPECT_PASSES_IN_CHILD_PROCESS runs the statement in a forked child (a
// death test of the "fast" style): cheap, and the child starts from the
// parent's state, so the parent must not have fixed what the statement
// tests (keep such tests in a binary of their own when other tests would).
// EXPECT_PASSES_IN_FRESH_PROCESS runs it in the test binary executed anew
// (the "threadsafe" style), up to this point of the test: nothing the parent
// did is seen there, not even its static initialisation; it costs a program
// start.
//
// The child exits with status 0 when the statement ran without a test
// failure and 1 otherwise (its failure messages are printed with the death
// test's output). The statement runs inside a lambda (ASSERT_* ends it) and
// may hold commas.
//
// For tests only.
#ifndef BASE_FRESH_PROCESS_TEST_UTIL_H_
#define BASE_FRESH_PROCESS_TEST_UTIL_H_

#include <unistd.h>

#include <cstdio>

#include "gtest/gtest.h"

#define BASE_TESTING_EXPECT_PASSES_IN(style, ...)                            \
  do {                                                                      \
    GTEST_FLAG_SET(death_test_style, style);                                \
    auto child_process_statement = [&] { __VA_ARGS__; };                    \
    EXPECT_EXIT((child_process_statement(), std::fflush(nullptr),           \
                 _exit(::testing::Test::HasFailure() ? 1 : 0)),             \
                ::testing::ExitedWithCode(0), "");                          \
  } while (0)

// ThreadSanitizer does not support forking a process that has threads (its
// own may count): there a child is always a fresh process.
#if defined(__SANITIZE_THREAD__)
#define BASE_TESTING_CHILD_STYLE "threadsafe"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BASE_TESTING_CHILD_STYLE "threadsafe"
#endif
#endif
#ifndef BASE_TESTING_CHILD_STYLE
#define BASE_TESTING_CHILD_STYLE "fast"
#endif

#define EXPECT_PASSES_IN_CHILD_PROCESS(...) \
  BASE_TESTING_EXPECT_PASSES_IN(BASE_TESTING_CHILD_STYLE, __VA_ARGS__)
#define EXPECT_PASSES_IN_FRESH_PROCESS(...) \
  BASE_TESTING_EXPECT_PASSES_IN("threadsafe", __VA_ARGS__)

// Expect `statement`, run in a forked child or a fresh process as above, to
// end the process with a message on standard error matching `matcher` (a
// regex or a matcher).
#define EXPECT_DIES_IN_CHILD_PROCESS(statement, matcher)        \
  do {                                                          \
    GTEST_FLAG_SET(death_test_style, BASE_TESTING_CHILD_STYLE); \
    EXPECT_DEATH(statement, matcher);                           \
  } while (0)
#define EXPECT_DIES_IN_FRESH_PROCESS(statement, matcher) \
  do {                                                   \
    GTEST_FLAG_SET(death_test_style, "threadsafe");      \
    EXPECT_DEATH(statement, matcher);                    \
  } while (0)

#endif  // BASE_FRESH_PROCESS_TEST_UTIL_H_
