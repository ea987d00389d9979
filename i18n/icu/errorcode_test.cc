/*
 * Checks that only a holder destroyed with an unhandled failure logs, once at ERROR from
 * errorcode.cc, and that assertSuccess on a failure ends the process.
 */
#include "i18n/icu/errorcode.h"

#include "base/log_capture.h"
#include "gtest/gtest.h"

namespace {

TEST(ErrorCodeTest, DestructorReportsAnUnhandledFailureOnly) {
  base_logging::LogCapture capture;
  { q3icu::ErrorCode quiet; }
  {
    q3icu::ErrorCode handled;
    handled.set(U_ILLEGAL_ARGUMENT_ERROR);
    handled.reset();
  }
  { q3icu::ErrorCode failed; failed.set(U_INVALID_FORMAT_ERROR); }
  // The quiet holder and the reset one stay silent, so the single entry comes from the failed
  // holder.
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].severity, base_logging::ERROR);
  EXPECT_EQ(capture.entries()[0].message, "U_INVALID_FORMAT_ERROR");
  EXPECT_EQ(capture.entries()[0].basename, "errorcode.cc");
}

TEST(ErrorCodeDeathTest, AssertSuccessOnAFailureIsFatal) {
  EXPECT_DEATH(
      {
        q3icu::ErrorCode error;
        error.set(U_MEMORY_ALLOCATION_ERROR);
        error.assertSuccess();
      },
      "errorcode.cc:[0-9]+\\] U_MEMORY_ALLOCATION_ERROR");
}

}  // namespace
