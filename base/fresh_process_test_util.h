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
// failure and 1 otherwise; its failure messages go to its standard error,
// which the parent prints with the death test's output. The statement runs inside a lambda (ASSERT_* ends it) and
// may hold commas.
//
// For tests only.
#ifndef BASE_FRESH_PROCESS_TEST_UTIL_H_
#define BASE_FRESH_PROCESS_TEST_UTIL_H_

#include <unistd.h>

#include <cstdio>

#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace base_testing::internal {

// Runs `statement` in the child and ends the child: status 0 when it ran
// without a test failure, 1 otherwise. gtest forwards no event of a death
// test's child, so the child's failures are collected here (from every
// thread) and written to standard error, which the parent shows as the death
// test's output.
template <typename Statement>
[[noreturn]] void RunInChildAndExit(Statement& statement) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    statement();
  }
  bool failed = ::testing::Test::HasFailure();
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                 result.file_name() != nullptr ? result.file_name() : "unknown file",
                 result.line_number(), result.message());
  }
  std::fflush(nullptr);
  _exit(failed ? 1 : 0);
}

}  // namespace base_testing::internal

#define BASE_TESTING_EXPECT_PASSES_IN(style, ...)                                  \
  do {                                                                            \
    GTEST_FLAG_SET(death_test_style, style);                                      \
    auto child_process_statement = [&] { __VA_ARGS__; };                          \
    EXPECT_EXIT(::base_testing::internal::RunInChildAndExit(child_process_statement), \
                ::testing::ExitedWithCode(0), "");                                \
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
