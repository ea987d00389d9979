/*
 * Exercises SelectUntil and PermanentEvent through their public calls: ready events under each
 * kind of deadline, timeouts and empty selects, the shuffle's fairness, a blocked select woken
 * from another thread, more cases than fit inline, a clock of its own, the generator after a zero
 * seed, and racing selects and notifies.
 */
#include "thread/select.h"

#include <atomic>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "util/time/fake_clock.h"

namespace thread {
namespace {

using internal::SelectCase;

// The notified event is completed by the first pass over the cases, so even the non-blocking
// InfinitePast deadline and an already-past one return its index 1.
TEST(SelectTest, NotifiedEventIsPickedAtOnceAlsoWithoutWaiting) {
  for (const absl::Time deadline :
       {absl::InfinitePast(), absl::InfiniteFuture(), absl::Now() - absl::Seconds(1)}) {
    PermanentEvent never;
    PermanentEvent done;
    done.Notify();
    const SelectCase cases[] = {never.OnNotified(), done.OnNotified()};
    EXPECT_EQ(SelectUntil(nullptr, deadline, cases), 1);
  }
}

TEST(SelectTest, DeadlinesAndEmptySelects) {
  PermanentEvent never;
  const SelectCase cases[] = {never.OnNotified()};
  struct Case {
    absl::Time deadline;
    absl::Span<const SelectCase> cases;
  };
  // Every row expects -1; the check below applies only to rows whose deadline lies after the
  // start, and a blocking row with no cases tries nothing and just waits on the selector until the
  // deadline.
  const Case table[] = {
      {absl::InfinitePast(), cases},                         // non-blocking, nothing ready
      {absl::Now() - absl::Seconds(1), cases},               // past: tried, then -1
      {absl::Now() + absl::Milliseconds(20), cases},         // short wait
      {absl::InfinitePast(), {}},                            // no cases, non-blocking
      {absl::Now() + absl::Milliseconds(20), {}},            // no cases: waits to the deadline
  };
  for (const Case& c : table) {
    const absl::Time start = absl::Now();
    EXPECT_EQ(SelectUntil(nullptr, c.deadline, c.cases), -1);
    if (c.deadline > start) {
      EXPECT_GE(absl::Now(), c.deadline);
    }
  }
}

TEST(SelectTest, TwoReadyCasesAreBothChosenOverTime) {
  PermanentEvent a;
  PermanentEvent b;
  a.Notify();
  b.Notify();
  const SelectCase cases[] = {a.OnNotified(), b.OnNotified()};
  int counts[2] = {0, 0};
  // Both events are ready and each call is non-blocking, so the winner is whichever case the
  // shuffle tries first.
  for (int i = 0; i < 200; ++i) ++counts[SelectUntil(nullptr, absl::InfinitePast(), cases)];
  EXPECT_GT(counts[0], 20);
  EXPECT_GT(counts[1], 20);
}

TEST(SelectTest, NotifyWithoutWaitersOnlySetsTheFlag) {
  PermanentEvent event;
  EXPECT_FALSE(event.HasBeenNotified());
  event.Notify();
  EXPECT_TRUE(event.HasBeenNotified());
  const SelectCase cases[] = {event.OnNotified()};
  EXPECT_EQ(Select(cases), 0);
}

TEST(SelectTest, ABlockedSelectIsWokenAndTheLosersAreUnlinked) {
  PermanentEvent a;
  PermanentEvent b;
  int picked = -2;
  std::thread selector([&] {
    const SelectCase cases[] = {a.OnNotified(), b.OnNotified()};
    picked = Select(cases);
  });
  // Usually the selector is queued on both events by now; a Notify that comes first is found by
  // TrySelect instead, and the result is 1 either way.
  absl::SleepFor(absl::Milliseconds(20));
  b.Notify();
  selector.join();
  EXPECT_EQ(picked, 1);
  // `a` kept no waiter of the finished select: a second select on it
  // queues and unlinks cleanly, and a later Notify touches no stale waiter.
  const SelectCase again[] = {a.OnNotified()};
  // This select queues on the unnotified `a`, times out after 5 ms and must unlink its waiter
  // before returning.
  EXPECT_EQ(SelectUntil(nullptr, absl::Now() + absl::Milliseconds(5), again), -1);
  a.Notify();
  EXPECT_EQ(Select(again), 0);
}

TEST(SelectTest, ManyCasesUseTheHeap) {
  // Nine cases are more than the four waiters SelectUntil keeps inline.
  std::vector<PermanentEvent> events(9);
  std::vector<SelectCase> cases;
  for (auto& event : events) cases.push_back(event.OnNotified());
  events[6].Notify();
  EXPECT_EQ(Select(cases), 6);
}

TEST(SelectTest, AForeignClockWaitsThroughItsOwnConditionalWait) {
  util::FakeClock clock(absl::UnixEpoch() + absl::Hours(1));
  PermanentEvent never;
  const SelectCase cases[] = {never.OnNotified()};
  // The fake clock's wait returns at once at a deadline it has reached.
  EXPECT_EQ(SelectUntil(&clock, clock.Now() + absl::Seconds(5), cases), -1);
  PermanentEvent done;
  done.Notify();
  const SelectCase ready[] = {never.OnNotified(), done.OnNotified()};
  EXPECT_EQ(SelectUntil(&clock, clock.Now() + absl::Seconds(5), ready), 1);
}

TEST(SelectShuffleTest, AZeroSeedDoesNotFreezeTheGenerator) {
  // A zero seed is replaced by a non-zero state, from which the register never reaches 0; the
  // racing threads below may lose updates, but each stored value still comes from a non-zero
  // state.
  internal::SeedShuffleForTesting(0);
  uint32_t seen_or = 0;
  for (int i = 0; i < 64; ++i) seen_or |= internal::NextShuffleDraw();
  EXPECT_NE(seen_or, 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) (void)internal::NextShuffleDraw();
    });
  }
  for (auto& thread : threads) thread.join();
  uint32_t later_or = 0;
  for (int i = 0; i < 64; ++i) later_or |= internal::NextShuffleDraw();
  EXPECT_NE(later_or, 0u);
}

TEST(SelectConcurrencyTest, ConcurrentSelectsAndNotifies) {
  for (int round = 0; round < 50; ++round) {
    std::vector<PermanentEvent> events(4);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Thread t selects on events t and (t + 1) % 4; once all four are notified, each select must
      // return a case index, or its join never returns.
      threads.emplace_back([&, t] {
        const SelectCase cases[] = {events[static_cast<size_t>(t)].OnNotified(),
                                    events[static_cast<size_t>((t + 1) % 4)].OnNotified()};
        if (Select(cases) >= 0) woken.fetch_add(1);
      });
    }
    for (auto& event : events) event.Notify();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(woken.load(), 4);
  }
}

}  // namespace
}  // namespace thread
