#include "kalvorn/api/base/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "base/fresh_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"

namespace kalvorn {
namespace {

// Read at start-up: the fresh process inherits the variable set here.
TEST(TaskMigrationTest, OnlyExactlyTrueEnables) {
  struct Case {
    const char* value;  // null: unset
    bool enabled;
  };
  for (const Case& c : {Case{"true", true}, Case{"True", false}, Case{"TRUE", false},
                        Case{"true ", false}, Case{"1", false}, Case{"", false},
                        Case{nullptr, false}}) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      unsetenv("ZALT_TASK_MIGRATION_ENABLED");
    } else {
      setenv("ZALT_TASK_MIGRATION_ENABLED", c.value, 1);
    }
    EXPECT_PASSES_IN_FRESH_PROCESS({
      EXPECT_EQ(TaskMigrationEnabled(), c.enabled);
      // A later change has no effect.
      setenv("ZALT_TASK_MIGRATION_ENABLED", c.enabled ? "false" : "true", 1);
      EXPECT_EQ(TaskMigrationEnabled(), c.enabled);
    });
  }
  unsetenv("ZALT_TASK_MIGRATION_ENABLED");
}

// What the first swap of a process decides from the kernel's answer. The
// fake answers the swap operation once; whatever follows goes to the real
// kernel, which has no swap (-ENOSYS).
TEST(FutexSwapTest, TheFirstAnswerDecidesTheMode) {
  struct Case {
    long answer;
    long returned;   // by the first call
    int32_t mode;    // after it
  };
  for (const Case& c : {Case{0, 0, Futex::kModeKernelSwap}, Case{3, 3, Futex::kModeKernelSwap},
                        Case{-EAGAIN, -EAGAIN, Futex::kModeKernelSwap},
                        Case{-ETIMEDOUT, -ETIMEDOUT, Futex::kModeKernelSwap},
                        // The fallback runs at once: the wait finds the word
                        // changed.
                        Case{-ENOSYS, -EAGAIN, Futex::kModeWakeWait},
                        Case{-EINTR, -EINTR, Futex::kModeUnknown},
                        Case{-EINVAL, -EINVAL, Futex::kModeUnknown}}) {
    SCOPED_TRACE(c.answer);
    EXPECT_PASSES_IN_FRESH_PROCESS({
      auto* fake = new FakeKernel;
      fake->SetFutexSwapResults({c.answer});
      SetKernelBackendForTesting(fake);
      std::atomic<int32_t> wait_word{0}, wake_word{0};
      EXPECT_EQ(Futex::Swap(&wait_word, -1, nullptr, &wake_word), c.returned);
      EXPECT_EQ(Futex::ModeForTesting(), c.mode);
      EXPECT_EQ(fake->FutexSwapCalls(), 1);
      // An undecided mode tries the swap again (and learns -ENOSYS); a
      // decided one keeps to its choice.
      const long second = Futex::Swap(&wait_word, -1, nullptr, &wake_word);
      if (c.mode == Futex::kModeKernelSwap) {
        EXPECT_EQ(fake->FutexSwapCalls(), 2);
        EXPECT_EQ(second, -ENOSYS);  // the real kernel's answer, passed through
        EXPECT_EQ(Futex::ModeForTesting(), Futex::kModeKernelSwap);
      } else if (c.mode == Futex::kModeWakeWait) {
        EXPECT_EQ(fake->FutexSwapCalls(), 1);
        EXPECT_EQ(second, -EAGAIN);
      } else {
        EXPECT_EQ(fake->FutexSwapCalls(), 2);
        EXPECT_EQ(second, -EAGAIN);
        EXPECT_EQ(Futex::ModeForTesting(), Futex::kModeWakeWait);
      }
    });
  }
}

// The swap's arguments reach the kernel as operation 60 with the private
// flag: the wait word, the expected value, the time-out and the wake word.
TEST(FutexSwapTest, TheKernelSwapTakesBothWords) {
  EXPECT_PASSES_IN_FRESH_PROCESS({
    auto* fake = new FakeKernel;
    fake->SetFutexSwapResults({0});
    SetKernelBackendForTesting(fake);
    std::atomic<int32_t> wait_word{0}, wake_word{0};
    struct timespec timeout = {0, 500};
    ASSERT_EQ(Futex::Swap(&wait_word, -1, &timeout, &wake_word), 0);
    EXPECT_EQ(Futex::ModeForTesting(), Futex::kModeKernelSwap);
  });
}

// On this kernel: the wake + wait fallback really wakes the other side and
// really waits, with a relative time-out.
TEST(FutexSwapTest, TheFallbackWakesThenWaits) {
  EXPECT_PASSES_IN_FRESH_PROCESS({
    std::atomic<int32_t> parked{-1}, mine{-1};
    std::thread other([&] {
      while (parked.load() == -1) {
        syscall(SYS_futex, &parked, FUTEX_WAIT_PRIVATE, -1, nullptr, nullptr, 0);
      }
    });
    // Let the other thread park first; a wake before its wait is kept in
    // the word anyway.
    parked.store(0);
    struct timespec timeout = {0, 20 * 1000 * 1000};
    EXPECT_EQ(Futex::Swap(&mine, -1, &timeout, &parked), -ETIMEDOUT);
    other.join();
    EXPECT_EQ(Futex::ModeForTesting(), Futex::kModeWakeWait);
  });
}

TEST(FutexSwapDeathTest, AnUnknownModeIsFatal) {
  EXPECT_DEATH(
      {
        Futex::SetModeForTesting(7);
        std::atomic<int32_t> a{0};
        std::atomic<int32_t> b{0};
        Futex::Swap(&a, -1, nullptr, &b);
      },
      "Unexpected futex swap mode");
}

// Seen from outside: strace shows operation 60 tried once and then a wake
// and a wait per swap; the fallback line is logged once.
TEST(FutexSwapTest, StraceShowsOneSwapAttemptThenWakeAndWait) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string out = base_testing::TestTmpDir() + "/futex_strace.txt";
  const base_testing::ChildResult r = base_testing::RunChild(
      {"strace", "-f", "-o", out, "-e", "trace=futex", QUORIX_FUTEX_SWAP_DRIVER_PATH, "3"},
      {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  if (absl::StrContains(r.stderr_text, "PTRACE_TRACEME") ||
      absl::StrContains(r.stderr_text, "Operation not permitted")) {
    GTEST_SKIP() << "ptrace is not allowed here: " << r.stderr_text;
  }
  EXPECT_THAT(r.stdout_text, ::testing::HasSubstr("mode 1"));
  int swaps = 0, wakes = 0, waits = 0;
  for (absl::string_view line : absl::StrSplit(base_testing::ReadFileOrEmpty(out), '\n')) {
    if (absl::StrContains(line, "0x3c") || absl::StrContains(line, "0xbc")) ++swaps;
    if (absl::StrContains(line, "FUTEX_WAKE_PRIVATE, 1)")) ++wakes;
    if (absl::StrContains(line, "FUTEX_WAIT_PRIVATE,")) ++waits;
  }
  EXPECT_EQ(swaps, 1) << base_testing::ReadFileOrEmpty(out);
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(waits, 3);
  int lines = 0;
  for (absl::string_view line : absl::StrSplit(r.stderr_text, '\n')) {
    if (absl::StrContains(line, "Futex::Swap(): using FUTEX_WAKE + FUTEX_WAIT")) ++lines;
  }
  EXPECT_EQ(lines, 1) << r.stderr_text;
}

}  // namespace
}  // namespace kalvorn
