/*
 * Checks the signal-safe helpers against real descriptors. getenv must match only whole names and
 * return an empty value as "". Reads from a pipe fed in timed pieces must gather up to the count
 * or to the end of the stream. Reads and closes on a closed descriptor must fail with EBADF, and
 * open must refuse O_CREAT by ending the process.
 */
#include "kalvorn/api/base/util_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kalvorn::util_internal {
namespace {

TEST(SignalSafeTest, GetenvFindsOnlyTheWholeName) {
  setenv("QUORIX_SIGNAL_SAFE_TEST", "value", 1);
  // Shares the first name as a prefix, so a match on the prefix alone would return the wrong
  // value.
  setenv("QUORIX_SIGNAL_SAFE_TEST_LONGER", "other", 1);
  setenv("QUORIX_SIGNAL_SAFE_EMPTY", "", 1);
  ASSERT_NE(signal_safe_getenv("QUORIX_SIGNAL_SAFE_TEST"), nullptr);
  EXPECT_STREQ(signal_safe_getenv("QUORIX_SIGNAL_SAFE_TEST"), "value");
  EXPECT_STREQ(signal_safe_getenv("QUORIX_SIGNAL_SAFE_TEST_LONGER"), "other");
  // A set but empty variable yields a pointer to "", not null.
  EXPECT_STREQ(signal_safe_getenv("QUORIX_SIGNAL_SAFE_EMPTY"), "");
  // A prefix of set names with no '=' after it is not found.
  EXPECT_EQ(signal_safe_getenv("QUORIX_SIGNAL_SAFE"), nullptr);
  EXPECT_EQ(signal_safe_getenv("QUORIX_SIGNAL_SAFE_ABSENT"), nullptr);
}

// A writer that delivers in pieces: the read waits for the rest.
TEST(SignalSafeTest, ReadCollectsPiecesUntilCountOrEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (const char* piece : {"abc", "defg", "hij"}) {
      ASSERT_EQ(write(fds[1], piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
      absl::SleepFor(absl::Milliseconds(10));
    }
    close(fds[1]);
  });
  char buffer[16] = {};
  // -5 is a value the call never stores, so the check below proves the call wrote through the
  // pointer.
  ssize_t got = -5;
  // Eight bytes span "abc", "defg" and the 'h' of "hij", so the read must wait across two short
  // reads and the writer's sleeps.
  EXPECT_EQ(signal_safe_read(fds[0], buffer, 8, &got), 8);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  // The rest up to the end of the stream.
  EXPECT_EQ(signal_safe_read(fds[0], buffer, sizeof(buffer), nullptr), 2);
  EXPECT_EQ(std::string(buffer, 2), "ij");
  writer.join();
  EXPECT_EQ(signal_safe_read(fds[0], buffer, sizeof(buffer), &got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(signal_safe_close(fds[0]), 0);

  errno = 0;
  // The first read fails on the closed descriptor, so the result is -1 with EBADF and 0 is stored.
  EXPECT_EQ(signal_safe_read(fds[0], buffer, sizeof(buffer), &got), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(signal_safe_close(fds[0]), -1);
}

TEST(SignalSafeTest, OpenOpensAndRefusesCreation) {
  // On Linux this file's text begins with the "Name:" field.
  const int fd = signal_safe_open("/proc/self/status", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[5];
  EXPECT_EQ(signal_safe_read(fd, buffer, 5, nullptr), 5);
  EXPECT_EQ(std::string(buffer, 5), "Name:");
  EXPECT_EQ(signal_safe_close(fd), 0);
  EXPECT_EQ(signal_safe_open("/nonexistent/x", O_RDONLY), -1);
  // The message is ABSL_RAW_CHECK's "Check <condition> failed: <message>" form.
  EXPECT_DEATH(signal_safe_open("/tmp/x", O_RDWR | O_CREAT),
               testing::HasSubstr("Check (flags & O_CREAT) == 0 failed: O_CREAT not supported"));
}

}  // namespace
}  // namespace kalvorn::util_internal
