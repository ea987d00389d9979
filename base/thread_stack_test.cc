/*
 * Tests the calling-thread stack queries in three settings: the main thread on the main stack, a
 * pthread on a stack the test maps itself and describes with a record, and a std::thread with no
 * record. Each thread gathers its answers on its own stack. The main thread's record is installed
 * at static initialisation. The answers are then checked against the mapping, the stack soft
 * limit, or the -1 and 0 results and the lines written to a redirected standard error.
 */
#include "base/thread_stack.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/thread_stack_record.h"

namespace {

using ::testing::MatchesRegex;

// The thread library gives the main thread a record with stack start 0 at
// static initialisation (thread/live_thread.cc); this test does not link
// it, so it does the same.
ThreadStackRecord main_thread_record;
// Runs on the main thread during static initialisation, so every test starts with the main thread
// already registered.
const bool main_thread_registered = [] {
  thread::current_thread_stack_record = &main_thread_record;
  return true;
}();

struct Bounds {
  bool known = false;
  uint64_t low = 0, high = 0;
  int64_t size = 0, remaining = 0;
  uint64_t frame = 0;
};

Bounds CurrentBounds() {
  Bounds b;
  b.known = GetCurrentThreadStackBounds(&b.low, &b.high);
  b.size = GetCurrentThreadStackSize();
  b.remaining = GetCurrentThreadStackRemaining();
  // The frame of CurrentBounds itself. GetCurrentThreadStackRemaining measures from its own frame,
  // one call deeper and so lower.
  b.frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  return b;
}

TEST(ThreadStackTest, MainThreadRunsOnTheMainStack) {
  EXPECT_TRUE(CurrentThreadUsesMainStack());
  const Bounds b = CurrentBounds();
  ASSERT_TRUE(b.known);
  EXPECT_LT(b.low, b.frame);
  EXPECT_LT(b.frame, b.high);
  // The high bound is the top minus 8, so top - low equals high + 8 - low.
  EXPECT_EQ(b.size, static_cast<int64_t>(b.high + 8 - b.low));
  EXPECT_GT(b.remaining, 0);
  EXPECT_LT(b.remaining, b.size);
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY) {
    // The main stack's low bound is the top minus the soft limit, so a finite limit below the top
    // must equal the size.
    EXPECT_EQ(static_cast<uint64_t>(b.size), limit.rlim_cur);
  }
  // Computed once.
  InitMainThreadStackBounds();
  uint64_t low, high;
  // The second InitMainThreadStackBounds returns at once because the bounds are already published,
  // so the same values come back.
  ASSERT_TRUE(GetCurrentThreadStackBounds(&low, &high));
  EXPECT_EQ(low, b.low);
  EXPECT_EQ(high, b.high);
}

// A thread on a 1 MiB stack of its own with a 4 KiB guard at its low end.
TEST(ThreadStackTest, ThreadWithARecord) {
  constexpr size_t kSize = 1 << 20;
  constexpr size_t kGuard = 4096;
  void* stack = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(stack, MAP_FAILED);
  ASSERT_EQ(mprotect(stack, kGuard, PROT_NONE), 0);
  // These are static because the captureless lambda given to pthread_create can reach statics but
  // cannot capture locals.
  static ThreadStackRecord record;
  // With start S, the expected bounds are low = S + 4096 and top = S + 1 MiB, so size = 1 MiB -
  // 4096.
  record = ThreadStackRecord{reinterpret_cast<uintptr_t>(stack), kSize, kGuard};
  static Bounds seen;
  static bool main_stack = true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The thread runs on exactly this mapping, so the record matches its real stack.
  pthread_attr_setstack(&attr, stack, kSize);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void*) -> void* {
                  thread::current_thread_stack_record = &record;
                  seen = CurrentBounds();
                  main_stack = CurrentThreadUsesMainStack();
                  thread::current_thread_stack_record = nullptr;
                  return nullptr;
                },
                nullptr),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  const uint64_t start = reinterpret_cast<uint64_t>(stack);
  ASSERT_TRUE(seen.known);
  EXPECT_EQ(seen.low, start + kGuard);
  EXPECT_EQ(seen.high, start + kSize - 8);
  EXPECT_EQ(seen.size, static_cast<int64_t>(kSize - kGuard));
  // Measured a frame deeper than the caller's.
  EXPECT_LE(seen.remaining, static_cast<int64_t>(seen.frame - (start + kGuard)));
  // This allows up to 1024 bytes for the callee's frame below the frame of CurrentBounds.
  EXPECT_GT(seen.remaining, static_cast<int64_t>(seen.frame - (start + kGuard)) - 1024);
  EXPECT_FALSE(main_stack);
  munmap(stack, kSize);
}

// A thread the thread library has not seen: unknown bounds, and one line on
// standard error for each question.
TEST(ThreadStackTest, ThreadWithoutARecord) {
  const std::string path = base_testing::MakeTempDir("unknown") + "/stderr";
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  const int saved = dup(STDERR_FILENO);
  // Standard error now goes to the file, so ReportUnknownThread's lines can be read back. The
  // saved descriptor restores it later.
  dup2(file, STDERR_FILENO);
  close(file);
  Bounds b;
  pid_t tid = 0;
  bool main_stack = true;
  std::thread([&] {
    tid = gettid();
    // Both start at 1, so the later checks for 0 prove the call wrote them.
    uint64_t low = 1, high = 1;
    b.known = GetCurrentThreadStackBounds(&low, &high);
    b.low = low;
    b.high = high;
    b.size = GetCurrentThreadStackSize();
    b.remaining = GetCurrentThreadStackRemaining();
    main_stack = CurrentThreadUsesMainStack();
  }).join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_FALSE(b.known);
  EXPECT_EQ(b.low, 0u);
  EXPECT_EQ(b.high, 0u);
  EXPECT_EQ(b.size, -1);
  EXPECT_EQ(b.remaining, -1);
  EXPECT_FALSE(main_stack);
  const std::string line =
      absl::StrCat("[^\n]*base/thread_stack\\.cc:[0-9]+: Unable to find current thread ", tid,
                   "\n");
  // Three reports are expected, one each from bounds, size and remaining;
  // CurrentThreadUsesMainStack writes none. The prefix allows a directory before the file path.
  EXPECT_THAT(base_testing::ReadFileOrEmpty(path), MatchesRegex(line + line + line));
}

}  // namespace
