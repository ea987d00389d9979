/*
 * Checks ::SleepFor from the outside. It must last at least the requested time and return at once
 * for zero and negative durations. It must keep sleeping through signals, and raise the thread's
 * blocked counter for exactly the sleep.
 */
#include "base/sleep.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

TEST(SleepForTest, SleepsAtLeastTheDuration) {
  const absl::Time start = absl::Now();
  ::SleepFor(absl::Milliseconds(20));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(20));
}

TEST(SleepForTest, ZeroAndNegativeReturnAtOnce) {
  const absl::Time start = absl::Now();
  ::SleepFor(absl::ZeroDuration());
  ::SleepFor(absl::Seconds(-5));
  EXPECT_LT(absl::Now() - start, absl::Seconds(1));
}

namespace {
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }
}  // namespace

// Signals every millisecond that interrupt the sleep (no SA_RESTART) do not
// cut it short.
TEST(SleepForTest, InterruptedSleepGoesOn) {
  // sa_flags has no SA_RESTART, so each SIGUSR1 interrupts the sleeper's nanosleep with EINTR.
  struct sigaction action = {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      // pthread_kill aims the signal at the sleeping thread rather than at any thread of the
      // process.
      pthread_kill(sleeper, SIGUSR1);
      absl::SleepFor(absl::Milliseconds(1));
    }
  });
  const absl::Time start = absl::Now();
  ::SleepFor(absl::Milliseconds(100));
  const absl::Duration slept = absl::Now() - start;
  done.store(true);
  interrupter.join();
  EXPECT_GE(slept, absl::Milliseconds(100));
  // This proves that signals really arrived during the sleep, so the length check above is
  // meaningful.
  EXPECT_GT(g_signals.load(), 0);
  sigaction(SIGUSR1, &previous, nullptr);
}

// The thread counts as blocked in its pool's counter for the whole sleep.
TEST(SleepForTest, BlockedCounterIsRaisedForTheWholeSleep) {
  std::atomic<int> blocked{0};
  std::atomic<bool> started{false};
  std::thread sleeper([&] {
    // The counter is set before `started`, so it is in place before the sleep begins.
    absl::synchronization_internal::PerThreadSem::SetThreadBlockedCounter(&blocked);
    started.store(true);
    ::SleepFor(absl::Seconds(1));
  });
  while (!started.load()) absl::SleepFor(absl::Milliseconds(1));
  // The sleeper may not reach its sleep at once on a loaded machine.
  const absl::Time deadline = absl::Now() + absl::Milliseconds(800);
  while (blocked.load() == 0 && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(1));
  EXPECT_EQ(blocked.load(), 1);
  sleeper.join();
  // After join the sleep has ended, so the counter is back to zero.
  EXPECT_EQ(blocked.load(), 0);
}
