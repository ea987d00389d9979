// Bounded stress of the thread library: selects and channels fuzzed from
// several threads, thread-local variables churned while threads start and
// exit, registry walks racing thread exits, and timers scheduled,
// re-scheduled, cancelled and destroyed from many threads. Each test stops
// at an iteration cap or a wall-clock guard, whichever comes first.
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "thread/fiber/channel.h"
#include "thread/live_thread.h"
#include "thread/select.h"
#include "thread/thread.h"
#include "thread/thread_local.h"
#include "thread/timedcall.h"

namespace {

using thread::internal::ChannelState;
using thread::internal::SelectCase;

// Wall-clock cap on each test; it is checked only between iterations, so a test may end a little
// after it.
constexpr absl::Duration kGuard = absl::Seconds(12);

// Producers write tagged values (producer << 24 | sequence) through random
// selects that mix writes with events and deadlines; consumers read through
// random selects too. Every value is read exactly once and, on buffered
// channels, each producer's values arrive in order per consumer.
void ChannelFuzz(size_t capacity, int producers, int consumers, int per_producer) {
  // Capacity 0 is exercised too; the per-producer ordering check below applies only when the
  // capacity is above 0.
  ChannelState<int> channel(capacity);
  thread::PermanentEvent never;
  // `fired` is notified at once, so its case is always ready and competes with the write; `never`
  // stays pending and only adds waiters.
  thread::PermanentEvent fired;
  fired.Notify();
  // One counter per value, indexed p * per_producer + i. With 400 values per producer the sequence
  // stays far inside the low 24 bits.
  std::vector<std::atomic<int>> seen(static_cast<size_t>(producers * per_producer));
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      std::minstd_rand rng(static_cast<uint32_t>(p + 1));
      // i advances only when the select picked the write, so a value that loses to a fired event
      // or a deadline is offered again unchanged.
      for (int i = 0; i < per_producer;) {
        int value = p << 24 | i;
        std::vector<SelectCase> cases = {channel.writer()->OnWrite(&value)};
        const int extra = static_cast<int>(rng() % 6);
        for (int e = 0; e < extra; ++e) {
          cases.push_back(rng() % 4 == 0 ? fired.OnNotified() : never.OnNotified());
        }
        std::shuffle(cases.begin(), cases.end(), rng);
        absl::Time deadline;
        switch (rng() % 3) {
          // InfinitePast makes the select a poll, a few microseconds ahead a short wait, and
          // InfiniteFuture a wait until some case is ready.
          case 0: deadline = absl::InfinitePast(); break;
          case 1: deadline = absl::Now() + absl::Microseconds(rng() % 200); break;
          default: deadline = absl::InfiniteFuture(); break;
        }
        // A negative result means no case was taken. The write case is recognised by its target
        // because the shuffle moved its index.
        const int32_t picked = thread::SelectUntil(nullptr, deadline, cases);
        if (picked >= 0 && cases[static_cast<size_t>(picked)].target == channel.writer()) ++i;
      }
    });
  }
  std::atomic<int> total{0};
  std::vector<std::thread> readers;
  for (int c = 0; c < consumers; ++c) {
    readers.emplace_back([&, c] {
      std::minstd_rand rng(static_cast<uint32_t>(100 + c));
      // The last sequence this consumer saw from each producer, -1 before any.
      std::vector<int> last(static_cast<size_t>(producers), -1);
      while (true) {
        int value = 0;
        bool ok = false;
        std::vector<SelectCase> cases = {channel.reader()->OnRead(&value, &ok)};
        if (rng() % 2 == 0) cases.push_back(never.OnNotified());
        const absl::Time deadline = rng() % 3 == 0 ? absl::InfinitePast()
                                                   : absl::Now() + absl::Microseconds(rng() % 500);
        const int32_t picked = thread::SelectUntil(nullptr, deadline, cases);
        if (picked < 0 || cases[static_cast<size_t>(picked)].target != channel.reader()) continue;
        // A read that is not ok means the channel is closed and drained; this happens only after
        // the Close below.
        if (!ok) return;
        const int p = value >> 24;
        const int i = value & 0xffffff;
        ASSERT_LT(p, producers);
        // fetch_add returns 0 on the first read of a value, and 1 or more if the value was
        // delivered twice.
        EXPECT_EQ(seen[static_cast<size_t>(p * per_producer + i)].fetch_add(1), 0) << value;
        if (capacity > 0) {
          EXPECT_GT(i, last[static_cast<size_t>(p)]);
        }
        last[static_cast<size_t>(p)] = i;
        total.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Closed only after every producer has joined, so all writes are done; consumers then drain the
  // channel and return.
  channel.Close();
  for (auto& t : readers) t.join();
  EXPECT_EQ(total.load(), producers * per_producer);
}

TEST(ThreadStressTest, SelectAndChannelFuzz) {
  const absl::Time stop = absl::Now() + kGuard;
  // Three capacities times three shapes make nine runs of 400 values per producer; the 6x2 shape
  // moves 2,400 values through two readers.
  for (const size_t capacity : {size_t{0}, size_t{1}, size_t{7}}) {
    for (const auto& [producers, consumers] : {std::pair{2, 2}, std::pair{4, 4}, std::pair{6, 2}}) {
      if (absl::Now() > stop) return;
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << " " << producers << "x"
                                      << consumers);
      ChannelFuzz(capacity, producers, consumers, 400);
    }
  }
}

TEST(ThreadStressTest, ThreadLocalsChurnWhileThreadsStartAndExit) {
  const absl::Time stop = absl::Now() + kGuard;
  std::atomic<int> live{0};
  // Counts its live instances through a static pointer, because ThreadLocal builds each instance
  // with the default constructor.
  struct Counted {
    Counted() { counter()->fetch_add(1); }
    ~Counted() { counter()->fetch_sub(1); }
    static std::atomic<int>*& counter() {
      static std::atomic<int>* c = nullptr;
      return c;
    }
  };
  // `live` outlives every round, so every constructor and destructor call lands on it.
  Counted::counter() = &live;
  for (int round = 0; round < 200 && absl::Now() < stop; ++round) {
    absl::Mutex mu;
    std::vector<std::shared_ptr<ThreadLocal<Counted>>> vars;
    for (int i = 0; i < 6; ++i) vars.push_back(std::make_shared<ThreadLocal<Counted>>());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread holds its own references: a variable is destroyed only
      // once no thread may still call its Get.
      std::vector<std::shared_ptr<ThreadLocal<Counted>>> mine(vars.begin(), vars.end());
      threads.emplace_back([mine = std::move(mine), t]() mutable {
        for (size_t i = 0; i < mine.size(); ++i) {
          // Thread t starts at offset t, so threads touch the variables in different orders. Get
          // makes this thread's instance, and resetting odd slots may drop the last reference
          // while other threads still run.
          mine[(i + static_cast<size_t>(t)) % mine.size()]->Get();
          if (i % 2 == 1) mine[(i + static_cast<size_t>(t)) % mine.size()].reset();
        }
      });
    }
    // Main's references go before the joins, so the last reference to each variable is released on
    // a worker thread.
    vars.clear();
    for (auto& thread : threads) thread.join();
  }
  // Every instance that Get made must have been destroyed, either at its thread's exit or with its
  // variable.
  EXPECT_EQ(live.load(), 0);
}

TEST(ThreadStressTest, RegistryWalksRaceThreadExits) {
  const absl::Time stop = absl::Now() + kGuard;
  std::atomic<bool> done{false};
  std::atomic<int> visits{0};
  std::vector<std::thread> walkers;
  for (int w = 0; w < 2; ++w) {
    // Both walkers keep walking until `done`, racing the threads that the loop below adds and
    // removes.
    walkers.emplace_back([&] {
      while (!done.load()) {
        thread::ForEachLiveThread([&](const LiveThread& t) {
          EXPECT_NE(t.name(), nullptr);
          visits.fetch_add(1);
        });
        (void)thread::TryForEachLiveThread([](const LiveThread&) {});
      }
    });
  }
  for (int round = 0; round < 300 && absl::Now() < stop; ++round) {
    std::vector<std::unique_ptr<ClosureThread>> threads;
    for (int i = 0; i < 4; ++i) {
      threads.push_back(std::make_unique<ClosureThread>(ThreadOptions().set_joinable(true),
                                                        "churn", [] {}));
      threads.back()->Start();
    }
    // A thread the library did not start registers itself and exits at once, so its record is
    // removed on exit.
    std::thread raw([] { thread::RegisterCurrentThread("raw"); });
    raw.join();
    for (auto& t : threads) t->Join();
  }
  done = true;
  for (auto& w : walkers) w.join();
  // The main thread is always registered, so each completed ForEachLiveThread walk counts at least
  // one visit.
  EXPECT_GT(visits.load(), 0);
}

TEST(ThreadStressTest, TimersFromManyThreads) {
  const absl::Time stop = absl::Now() + kGuard;
  auto now = [] { return absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()); };
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<uint32_t>(t + 7));
      // Sixteen slots per thread, initially empty; each step acts on a random slot.
      std::vector<std::unique_ptr<TimedCall>> timers(16);
      for (int i = 0; i < 3000 && absl::Now() < stop; ++i) {
        auto& timer = timers[rng() % timers.size()];
        switch (rng() % 4) {
          case 0:
            // Replacing the slot destroys the old timer, possibly with a call still pending,
            // before the new timer is scheduled.
            timer = std::make_unique<TimedCall>();
            [[fallthrough]];
          case 1:
            // Callbacks are due within 1 ms and touch only `runs`, which outlives every timer.
            if (timer) timer->Schedule([&] { runs++; }, false, now() + (rng() % 1000) * 1e-6);
            break;
          case 2:
            // Schedules a null callback at time 0, with a random second argument.
            if (timer) timer->Schedule(nullptr, rng() % 2 == 0, 0);
            break;
          default:
            // Destroys the timer, possibly with a call still pending.
            timer.reset();
            break;
        }
      }
    });
  }
  // A self-re-arming timer runs alongside.
  TimedCall ticker;
  std::atomic<int> ticks{0};
  std::function<void()> tick = [&] {
    // Each call re-arms the same TimedCall with a copy of `tick` until the 200th call, so at 0.5
    // ms apart the chain takes at least 0.1 s.
    if (++ticks < 200) ticker.Schedule(tick, false, now() + 0.0005);
  };
  ticker.Schedule(tick, false, now() + 0.0005);
  for (auto& thread : threads) thread.join();
  // Waits for the chain to finish, but at most 5 s past the guard.
  while (ticks.load() < 200 && absl::Now() < stop + absl::Seconds(5)) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  EXPECT_EQ(ticks.load(), 200);
}

}  // namespace
