#include "thread/timedcall.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "thread/notification_for_test.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace {

double Now() { return absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()); }

TEST(TimedCallTest, AWhenOfZeroOrBelowOnlyStoresTheClosure) {
  for (const double when : {0.0, -1.0}) {
    std::atomic<bool> ran{false};
    TimedCall timer;
    timer.Schedule([&] { ran = true; }, false, when);
    EXPECT_EQ(timer.when(), -2);
    absl::SleepFor(absl::Milliseconds(20));
    EXPECT_FALSE(ran.load());
  }
}

TEST(TimedCallTest, RunsOnceAtItsTimeOnTheTimerThread) {
  thread_testing::Notification ran;
  std::string name;
  TimedCall timer;
  const double at = Now() + 0.05;
  double ran_at = 0;
  timer.Schedule(
      [&] {
        ran_at = Now();
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        name = buffer;
        ran.Notify();
      },
      false, at);
  EXPECT_EQ(timer.when(), at);
  ran.WaitForNotification();
  EXPECT_GE(ran_at, at);
  EXPECT_EQ(name, "timedcall");
  // Wait for the post-run step.
  while (timer.when() != -1) absl::SleepFor(absl::Milliseconds(1));
}

TEST(TimedCallTest, RescheduleReplacesTimeAndClosure) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  thread_testing::Notification done;
  TimedCall timer;
  timer.Schedule([&] { first++; }, false, Now() + 0.03);
  timer.Schedule(
      [&] {
        second++;
        done.Notify();
      },
      false, Now() + 0.06);
  done.WaitForNotification();
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
}

TEST(TimedCallTest, ASelfRearmingTimerRunsAgain) {
  std::atomic<int> runs{0};
  thread_testing::Notification done;
  TimedCall timer;
  std::function<void()> tick = [&] {
    if (++runs == 5) {
      done.Notify();
      return;
    }
    timer.Schedule(tick, false, Now() + 0.005);
  };
  timer.Schedule(tick, false, Now() + 0.005);
  done.WaitForNotification();
  EXPECT_EQ(runs.load(), 5);
}

TEST(TimedCallTest, DestroyingATimerWhileItRunsWaitsForTheRun) {
  thread_testing::Notification started;
  std::atomic<bool> finished{false};
  auto timer = std::make_unique<TimedCall>();
  timer->Schedule(
      [&] {
        started.Notify();
        absl::SleepFor(absl::Milliseconds(100));
        finished = true;
      },
      false, Now() + 0.001);
  started.WaitForNotification();
  timer.reset();
  EXPECT_TRUE(finished.load());
}

TEST(TimedCallTest, EqualDeadlinesBothRun) {
  std::atomic<int> runs{0};
  const double at = Now() + 0.02;
  TimedCall a;
  TimedCall b;
  a.Schedule([&] { runs++; }, false, at);
  b.Schedule([&] { runs++; }, false, at);
  while (runs.load() < 2) absl::SleepFor(absl::Milliseconds(1));
  EXPECT_EQ(runs.load(), 2);
}

TEST(TimedCallTest, AClosureThatDestroysItsOwnTimer) {
  // The timer thread must not read the freed timer after the run.
  for (int i = 0; i < 20; ++i) {
    thread_testing::Notification done;
    auto* timer = new TimedCall;
    timer->Schedule(
        [&done, timer] {
          delete timer;
          done.Notify();
        },
        false, Now() + 0.001);
    done.WaitForNotification();
  }
  // And one that disarms itself: idle afterwards, closure stored.
  thread_testing::Notification done;
  TimedCall timer;
  timer.Schedule(
      [&] {
        timer.Schedule([] {}, false, 0);
        done.Notify();
      },
      false, Now() + 0.001);
  done.WaitForNotification();
  absl::SleepFor(absl::Milliseconds(10));
  EXPECT_EQ(timer.when(), -2);
}

// Every other timer is cancelled before its time; the others run once. The
// times lie a second ahead, so that the cancels land before them on a
// loaded machine; a cancel that still came late (the clock read after it
// returned is past the timer's time) leaves that timer out of the check.
// The timer thread runs timers in the order of their times, so once the
// last one has run, every cancelled timer's time has passed.
TEST(TimedCallTest, CancelledTimersDoNotRun) {
  constexpr int kTimers = 100;
  std::vector<std::atomic<int>> runs(kTimers);
  std::vector<double> at(kTimers);
  std::vector<std::unique_ptr<TimedCall>> timers;
  const double first = Now() + 1.0;
  for (int i = 0; i < kTimers; ++i) {
    at[i] = first + i * 0.0001;
    timers.push_back(std::make_unique<TimedCall>());
    timers.back()->Schedule([&runs, i] { runs[i]++; }, false, at[i]);
  }
  std::vector<bool> cancelled_in_time(kTimers, false);
  for (int i = 0; i < kTimers; i += 2) {
    timers[i]->Schedule(nullptr, false, 0);
    cancelled_in_time[i] = Now() < at[i];
  }
  const absl::Time limit = absl::Now() + absl::Seconds(60);
  while (runs[kTimers - 1].load() == 0 && absl::Now() < limit) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  int checked = 0;
  for (int i = 0; i < kTimers; ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(runs[i].load(), 1) << "timer " << i;
    } else if (cancelled_in_time[i]) {
      ++checked;
      EXPECT_EQ(runs[i].load(), 0) << "cancelled timer " << i;
    }
  }
  EXPECT_GT(checked, 0) << "no cancel came before its timer's time";
}

}  // namespace
