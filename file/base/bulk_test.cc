// BulkRunN: every item once, one aligned status each, the first failure in
// index order, at most 100 items in flight, the caller's bulk-item context,
// and the stop statuses of large runs (through a runner that stands for a
// cancelled caller or a passed deadline).
#include "file/base/bulk.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "file/base/bulk_runner.h"
#include "base/context.h"
#include "file/base/fileops.h"
#include "gtest/gtest.h"
#include "thread/fiber/fiber.h"

namespace {

using file::bulk_internal::DefaultRunner;
using file::bulk_internal::Runner;
using file::bulk_internal::RunN;

// Items that fail: every index congruent to 3 modulo 7.
bool Fails(int i) { return i % 7 == 3; }
absl::Status ItemStatus(int i) {
  return Fails(i) ? absl::AbortedError(absl::StrCat("item ", i)) : absl::OkStatus();
}

// Counts how many items are in flight and the most there ever were.
class InFlight {
 public:
  void Enter() {
    absl::MutexLock lock(&mu_);
    ++now_;
    peak_ = std::max(peak_, now_);
  }
  void Leave() {
    absl::MutexLock lock(&mu_);
    --now_;
  }
  // Waits (bounded) until `count` items are in flight at once.
  bool AwaitPeak(int count) {
    absl::MutexLock lock(&mu_);
    const auto reached = [this, count]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return peak_ >= count;
    };
    return mu_.AwaitWithTimeout(absl::Condition(&reached), absl::Seconds(60));
  }
  int peak() {
    absl::MutexLock lock(&mu_);
    return peak_;
  }

 private:
  absl::Mutex mu_;
  int now_ ABSL_GUARDED_BY(mu_) = 0;
  int peak_ ABSL_GUARDED_BY(mu_) = 0;
};

TEST(BulkRunNTest, EveryItemOnceWithAlignedStatusesAndTheFirstFailure) {
  for (int n : {0, 1, 2, 4, 99, 100, 101, 300, 10000}) {
    SCOPED_TRACE(n);
    std::vector<absl::Status> statuses(n, absl::InternalError("stale"));
    std::vector<std::atomic<int>> runs(n);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> on_caller = 0;
    std::atomic<bool> item0_on_caller = false;
    InFlight in_flight;
    const absl::Status result = BulkRunN(&statuses, [&](int i) {
      in_flight.Enter();
      ++runs[i];
      if (std::this_thread::get_id() == caller) {
        ++on_caller;
        if (i == 0) item0_on_caller = true;
      }
      in_flight.Leave();
      return ItemStatus(i);
    });
    ASSERT_EQ(statuses.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(runs[i].load(), 1) << i;
      ASSERT_EQ(statuses[i], ItemStatus(i)) << i;
    }
    EXPECT_EQ(result, n > 3 ? ItemStatus(3) : absl::OkStatus());
    EXPECT_LE(in_flight.peak(), 100);
    if (n >= 1 && n <= 100) {
      // Item 0 and only item 0 runs on the caller.
      EXPECT_TRUE(item0_on_caller);
      EXPECT_EQ(on_caller.load(), 1);
    } else {
      // The caller of a large run only hands out indices.
      EXPECT_EQ(on_caller.load(), 0);
    }
  }
}

// Items hold on until `n` of them are in flight together, which shows that
// a run of 100 runs all at once and that a large run keeps 100 busy; none
// ever sees more than 100.
TEST(BulkRunNTest, UpToOneHundredItemsRunTogether) {
  struct Case {
    int items;
    int together;
  };
  for (const Case c : {Case{2, 2}, Case{100, 100}, Case{101, 100}, Case{10000, 100}}) {
    SCOPED_TRACE(c.items);
    std::vector<absl::Status> statuses(c.items);
    InFlight in_flight;
    std::atomic<int> missed = 0;
    EXPECT_TRUE(BulkRunN(&statuses, [&](int) {
                  in_flight.Enter();
                  if (!in_flight.AwaitPeak(c.together)) ++missed;
                  in_flight.Leave();
                  return absl::OkStatus();
                }).ok());
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(in_flight.peak(), c.together);
  }
}

// Items that block (a sleep, as a slow file system's call) bring parked
// workers in: many of them are in flight at once, not one after another.
TEST(BulkRunNTest, BlockingItemsSpreadOverTheWorkers) {
  // Items wait 10 ms: long against what an item costs the one slot even
  // under ThreadSanitizer on a loaded machine, so the peak shows how far the
  // runner spreads, not how fast the slot turns.
  std::vector<absl::Status> statuses(500);
  InFlight in_flight;
  EXPECT_TRUE(BulkRunN(&statuses, [&](int) {
                in_flight.Enter();
                absl::SleepFor(absl::Milliseconds(10));
                in_flight.Leave();
                return absl::OkStatus();
              }).ok());
  EXPECT_GE(in_flight.peak(), 20);
  EXPECT_LE(in_flight.peak(), 100);
}

// Fast items first, then 99 items that each wait for the last item: the
// run needs 99 workers held at once and the hundredth to reach the end, so
// it completes only when workers that idled through the fast items come
// back.
TEST(BulkRunNTest, ItemsThatWaitForLaterItemsGetEveryWorker) {
  const int n = 3000;
  const int first_waiting = 2000;
  const int waiting = 99;
  std::vector<absl::Status> statuses(n);
  absl::Mutex mu;
  bool last_ran = false;
  std::atomic<int> timed_out = 0;
  const absl::Status result = BulkRunN(&statuses, [&](int i) {
    if (i == n - 1) {
      absl::MutexLock lock(&mu);
      last_ran = true;
    } else if (i >= first_waiting && i < first_waiting + waiting) {
      absl::MutexLock lock(&mu);
      if (!mu.AwaitWithTimeout(absl::Condition(&last_ran), absl::Seconds(60))) ++timed_out;
    }
    return absl::OkStatus();
  });
  EXPECT_TRUE(result.ok()) << result;
  EXPECT_EQ(timed_out.load(), 0);
}

// Runs from several threads at once share the threads under the runner
// without mixing their items or statuses.
TEST(BulkRunNTest, ConcurrentRunsKeepTheirOwnItems) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong = 0;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([c, &wrong] {
      for (int n : {50, 300}) {
        std::vector<absl::Status> statuses(n);
        const absl::Status result = BulkRunN(&statuses, [c](int i) {
          return absl::AbortedError(absl::StrCat(c, "/", i));
        });
        if (result != absl::AbortedError(absl::StrCat(c, "/0"))) ++wrong;
        for (int i = 0; i < n; ++i) {
          if (statuses[i] != absl::AbortedError(absl::StrCat(c, "/", i))) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BulkRunNTest, ItemsRunWithTheCallersContext) {
  for (int n : {1, 50, 250}) {
    SCOPED_TRACE(n);
    file::SetBulkItemContext(absl::StrCat("caller-", n));
    std::vector<absl::Status> statuses(n);
    std::atomic<int> wrong = 0;
    EXPECT_TRUE(BulkRunN(&statuses, [&](int) {
                  if (file::GetBulkItemContext() != absl::StrCat("caller-", n)) ++wrong;
                  return absl::OkStatus();
                }).ok());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(file::GetBulkItemContext(), absl::StrCat("caller-", n));
  }
  file::SetBulkItemContext("");
}

// A runner whose tasks run on threads that hold a context of their own
// ("worker") and check after each task that it was put back; and whose
// caller is cancelled or past its deadline as the case says. The first call
// of Now() (made once the run has stopped handing out indices) opens `gate`.
class ScriptedRunner : public Runner {
 public:
  ScriptedRunner(bool cancelled, absl::Time deadline) : cancelled_(cancelled), deadline_(deadline) {}

  class WorkerGroup : public Group {
   public:
    explicit WorkerGroup(ScriptedRunner* runner) : runner_(runner) {}
    ~WorkerGroup() override { Join(); }
    void Start(std::function<void()> task) override {
      ++runner_->starts;
      threads_.emplace_back([this, task = std::move(task)] {
        file::SetBulkItemContext("worker");
        task();
        if (file::GetBulkItemContext() != "worker") ++runner_->not_restored;
      });
    }
    void Join() override {
      for (std::thread& t : threads_) t.join();
      threads_.clear();
    }

   private:
    ScriptedRunner* runner_;
    std::vector<std::thread> threads_;
  };

  std::unique_ptr<Group> NewGroup() override {
    ++groups;
    return std::make_unique<WorkerGroup>(this);
  }
  std::unique_ptr<IndexChannel> NewChannel(int capacity) override {
    channel_capacities.push_back(capacity);
    return DefaultRunner()->NewChannel(capacity);
  }
  bool Cancelled() override { return cancelled_; }
  absl::Time Deadline() override { return deadline_; }
  absl::Time Now() override {
    absl::MutexLock lock(&mu_);
    ++now_calls;
    open_ = true;
    return absl::Now();
  }
  // Waits (bounded) until Now() has been called.
  void AwaitGate() {
    absl::MutexLock lock(&mu_);
    mu_.AwaitWithTimeout(absl::Condition(&open_), absl::Seconds(60));
  }

  std::atomic<int> not_restored = 0;
  int now_calls = 0;
  // Made by the calling thread only.
  int groups = 0;
  int starts = 0;
  std::vector<int> channel_capacities;

 private:
  const bool cancelled_;
  const absl::Time deadline_;
  absl::Mutex mu_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
};

TEST(BulkRunNTest, ThreadsPutTheirOwnContextBack) {
  for (int n : {2, 100, 101}) {
    SCOPED_TRACE(n);
    ScriptedRunner runner(false, absl::InfiniteFuture());
    file::SetBulkItemContext("caller");
    std::vector<absl::Status> statuses(n);
    std::atomic<int> wrong = 0;
    EXPECT_TRUE(RunN(&runner, &statuses, [&](int) {
                  if (file::GetBulkItemContext() != "caller") ++wrong;
                  return absl::OkStatus();
                }).ok());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(runner.not_restored.load(), 0);
    EXPECT_EQ(runner.now_calls, 0);
  }
  file::SetBulkItemContext("");
}

// No group for no items; a task per item but the first up to 100 items;
// beyond, 100 workers on one channel of 200.
TEST(BulkRunNTest, TasksAndChannelFollowTheItemCount) {
  struct Case {
    int items;
    int groups;
    int starts;
    std::vector<int> channels;
  };
  const Case cases[] = {{0, 0, 0, {}},       {1, 1, 0, {}},        {2, 1, 1, {}},
                        {100, 1, 99, {}},    {101, 1, 100, {200}}, {10000, 1, 100, {200}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    ScriptedRunner runner(false, absl::InfiniteFuture());
    std::vector<absl::Status> statuses(c.items);
    EXPECT_TRUE(RunN(&runner, &statuses, [](int) { return absl::OkStatus(); }).ok());
    EXPECT_EQ(runner.groups, c.groups);
    EXPECT_EQ(runner.starts, c.starts);
    EXPECT_EQ(runner.channel_capacities, c.channels);
  }
}

TEST(BulkRunNTest, ACancelledCallerHandsOutNoIndexOfALargeRun) {
  struct Case {
    absl::Time deadline;
    absl::StatusCode code;
  };
  for (const Case c : {Case{absl::InfiniteFuture(), absl::StatusCode::kCancelled},
                       Case{absl::Now() + absl::Hours(1), absl::StatusCode::kCancelled},
                       Case{absl::InfinitePast(), absl::StatusCode::kDeadlineExceeded}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ScriptedRunner runner(/*cancelled=*/true, c.deadline);
    std::vector<absl::Status> statuses(1000, absl::InternalError("stale"));
    std::atomic<int> ran = 0;
    const absl::Status result = RunN(&runner, &statuses, [&](int) {
      ++ran;
      return absl::OkStatus();
    });
    const absl::Status stop(c.code, "BulkRunN");
    EXPECT_EQ(result, stop);
    EXPECT_EQ(ran.load(), 0);
    for (const absl::Status& s : statuses) ASSERT_EQ(s, stop);
  }
  // Small runs do not look: every item runs.
  ScriptedRunner runner(/*cancelled=*/true, absl::InfinitePast());
  std::vector<absl::Status> statuses(100, absl::InternalError("stale"));
  EXPECT_TRUE(RunN(&runner, &statuses, [](int) { return absl::OkStatus(); }).ok());
  EXPECT_EQ(runner.now_calls, 0);
}

// With the deadline passed, indices go out while the channel has room at
// once; the items hold on until the run has stopped, so the first write
// that would wait comes after the 200 waiting indices plus at most the 100
// the workers took.
TEST(BulkRunNTest, APassedDeadlineStopsTheFirstHandOutThatWouldWait) {
  for (bool item_fails : {false, true}) {
    SCOPED_TRACE(item_fails);
    ScriptedRunner runner(/*cancelled=*/false, absl::InfinitePast());
    const int n = 1000;
    std::vector<absl::Status> statuses(n, absl::InternalError("stale"));
    std::vector<std::atomic<int>> runs(n);
    const absl::Status result = RunN(&runner, &statuses, [&](int i) {
      runner.AwaitGate();
      ++runs[i];
      return item_fails && i == 5 ? absl::AbortedError("item 5") : absl::OkStatus();
    });
    int stop = 0;
    while (stop < n && runs[stop].load() == 1) ++stop;
    EXPECT_GE(stop, 200);
    EXPECT_LE(stop, 300);
    for (int i = 0; i < n; ++i) {
      if (i < stop) {
        ASSERT_EQ(statuses[i].ok(), !(item_fails && i == 5)) << i;
      } else {
        ASSERT_EQ(runs[i].load(), 0) << i;
        ASSERT_EQ(statuses[i], absl::DeadlineExceededError("BulkRunN")) << i;
      }
    }
    // An earlier failing item wins over the stop.
    EXPECT_EQ(result, item_fails ? absl::AbortedError("item 5")
                                 : absl::DeadlineExceededError("BulkRunN"));
  }
}

// The same cases against the runner BulkRunN really uses: fibers carry the
// caller's cancellation and the deadline of its execution context.
TEST(BulkRunNFiberTest, CancelledCallerGetsCancelledForEveryItem) {
  // On a thread of its own, whose root fiber is cancelled for good.
  std::thread([] {
    thread::CurrentFiber()->CancelTree();
    std::vector<absl::Status> statuses(1000);
    std::atomic<int> ran = 0;
    EXPECT_EQ(BulkRunN(&statuses, [&](int) {
                ++ran;
                return absl::OkStatus();
              }),
              absl::CancelledError("BulkRunN"));
    EXPECT_EQ(ran.load(), 0);
    for (const absl::Status& s : statuses) ASSERT_EQ(s, absl::CancelledError("BulkRunN"));
  }).join();
}

TEST(BulkRunNFiberTest, PassedDeadlineStopsAtTheFirstWaitingHandOut) {
  // Items hold on for a while, so that the channel fills and the first
  // write that would wait comes after the 200 waiting indices and the 100
  // the workers took.
  const absl::Time gate = absl::Now() + absl::Milliseconds(100);
  std::vector<absl::Status> statuses(10000);
  std::vector<std::atomic<int>> runs(statuses.size());
  absl::Status result;
  {
    base::Context context;
    context.set_deadline(absl::InfinitePast());
    base::WithContext scope(std::move(context));
    result = BulkRunN(&statuses, [&](int i) {
      ++runs[i];
      absl::SleepFor(gate - absl::Now());
      return absl::OkStatus();
    });
  }
  EXPECT_EQ(result, absl::DeadlineExceededError("BulkRunN"));
  int stop = 0;
  while (stop < 10000 && runs[stop].load() == 1) ++stop;
  EXPECT_GE(stop, 200);
  EXPECT_LE(stop, 300);
  for (int i = 0; i < 10000; ++i) {
    if (i < stop) {
      ASSERT_TRUE(statuses[i].ok()) << i;
    } else {
      ASSERT_EQ(runs[i].load(), 0) << i;
      ASSERT_EQ(statuses[i], absl::DeadlineExceededError("BulkRunN")) << i;
    }
  }
}

}  // namespace
