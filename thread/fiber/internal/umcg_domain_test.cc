// The UMCG domain: its worker-status machine and lock-free stacks directly,
// without any kernel; then the domain end to end on the fake production
// kernel's scripted UMCG call (installed before main(): the kernel is
// probed once per process), with the calls' retries, its edges and its
// fatal texts. Death tests run in child processes.
#include "thread/fiber/internal/umcg_domain.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "absl/base/config.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/scheduling/ordered_scheduler.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "thread/fiber/internal/domain_test_util.h"
#include "thread/fiber/internal/production_domains.h"
#include "thread/fiber/internal/umcg.h"

namespace thread::internal {
namespace {

using base::scheduling::DomainWakeupAndDispatch;
using base::scheduling::Schedulable;
using kalvorn::FakeKernel;
using testing_util::WaitUntil;

constexpr uint32_t kBlocked = UmcgWorker::kBlocked;
constexpr uint32_t kWaiting = UmcgWorker::kWaiting;
constexpr uint32_t kRunning = UmcgWorker::kRunning;
constexpr uint32_t kWoken = UmcgWorker::kWoken;
constexpr uint32_t kResume = UmcgWorker::kResume;

FakeKernel* InstallFake() {
  auto* fake = new FakeKernel;
  fake->SetVersion(0, 0, 0);
  fake->SetVersion(1, 1, 6);
  fake->SetVersion(2, 0, 0);
  fake->SetVersion(31, 0, 0);
  kalvorn::SetKernelBackendForTesting(fake);
  return fake;
}
FakeKernel* const g_fake = InstallFake();

// What a worker does while the fake has it blocked in the kernel: plain
// system calls, none of the runtime's own waits (which would touch the
// worker's scheduling record while its server reads it, something a real
// kernel block never allows). Polls `done` for up to a minute.
template <typename Done>
void BlockedUntil(Done done) {
  for (int i = 0; i < 60000 && !done(); ++i) usleep(1000);
}

UmcgWorker* NoRunOrResume(Schedulable*) {
  ADD_FAILURE() << "no slot should change hands";
  return nullptr;
}

// ---- The status machine, without a kernel ----

TEST(UmcgMachineTest, WorkersLeaveTheLowFiveBitsOfAnIdFree) {
  auto workers = std::make_unique<UmcgWorker[]>(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(workers[i].id() & 31, 0u);
    EXPECT_EQ(UmcgWorker::FromEvent(workers[i].id() | kUmcgEventTimeout), &workers[i]);
  }
}

TEST(UmcgMachineTest, RawResumeQueuesOnceAndLeavesAnExitedWorkerAlone) {
  UmcgWorkQueues q;
  UmcgWorker w;
  w.status = kWaiting;
  RawResume(&q, &w);
  EXPECT_EQ(w.status.load(), kWaiting | kResume);
  EXPECT_EQ(q.pending.load(), 1);
  EXPECT_EQ(q.TakeRunnable(), &w);
  EXPECT_EQ(w.status.load(), kRunning);
  EXPECT_EQ(w.resume_link.load(), nullptr);
  EXPECT_EQ(q.pending.load(), 0);

  // An exited worker keeps the status 0 its ending thread waits for, and
  // is not queued; a second resume of it is no double resume.
  UmcgWorker exited;
  RawResume(&q, &exited);
  RawResume(&q, &exited);
  EXPECT_EQ(exited.status.load(), 0u);
  EXPECT_EQ(exited.resume_link.load(), nullptr);
  EXPECT_EQ(q.pending.load(), 0);
}

TEST(UmcgMachineDeathTest, ASecondResumeBeforeTheFirstIsConsumedIsFatal) {
  EXPECT_DEATH(
      {
        UmcgWorkQueues q;
        UmcgWorker w;
        w.status = kRunning;
        RawResume(&q, &w);
        RawResume(&q, &w);
      },
      "W: RawResume 0x[0-9a-f]+: double resume: st 0x204\\.");
}

TEST(UmcgMachineTest, MarkRunningTakesOnlyWaitingWorkersAndKeepsTheResume) {
  struct Case {
    uint32_t before;
    bool marked;
    uint32_t after;
  };
  const Case cases[] = {
      {kWaiting, true, kRunning},
      {kWaiting | kResume, true, kRunning | kResume},
      {kRunning, false, kRunning},
      {kBlocked, false, kBlocked},
      {kRunning | kResume, false, kRunning | kResume},
      {0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    UmcgWorker w;
    w.status = c.before;
    EXPECT_EQ(MarkRunning(&w), c.marked);
    EXPECT_EQ(w.status.load(), c.after);
  }
}

TEST(UmcgMachineDeathTest, MarkRunningOfAWokenWorkerIsFatal) {
  EXPECT_DEATH(
      {
        UmcgWorker w;
        w.status = kWaiting | kWoken;
        MarkRunning(&w);
      },
      "Check 0 == \\(prev_status & WorkerThread::kWoken\\) failed: This is the way\\.");
}

TEST(UmcgMachineTest, PushWakeupFlagsARunningWorkerAndQueuesAnyOther) {
  UmcgWorkQueues q;
  UmcgWorker running, blocked;
  running.status = kRunning;
  blocked.status = kBlocked;
  PushWakeup(&q, &running);
  EXPECT_EQ(running.status.load(), kRunning | kWoken);
  EXPECT_EQ(q.pending.load(), 0);
  PushWakeup(&q, &blocked);
  EXPECT_EQ(blocked.status.load(), kBlocked);
  EXPECT_EQ(q.pending.load(), 1);
  EXPECT_EQ(q.TakeWoken(), &blocked);
  EXPECT_EQ(blocked.wake_link.load(), nullptr);
  EXPECT_EQ(q.TakeWoken(), nullptr);
  EXPECT_DEATH(PushWakeup(&q, &running), "Check !\\(prev_status & WorkerThread::kWoken\\) "
                                         "failed: Double wake\\.");
}

TEST(UmcgMachineTest, AWaitEventParksTheWorkerAndHandsOnWhatCameMeanwhile) {
  struct Case {
    uint32_t before;
    uint32_t after;
    bool on_run_list;
    bool on_wake_list;
  };
  const Case cases[] = {
      {kRunning, kWaiting, false, false},
      {kRunning | kResume, kWaiting | kResume, true, false},
      {kRunning | kWoken, kWaiting, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    UmcgWorkQueues q;
    UmcgWorker w;
    w.status = c.before;
    w.timed_out_ = true;
    OnWorkerWait(&q, &w);
    EXPECT_EQ(w.status.load(), c.after);
    EXPECT_EQ(q.TakeWoken() == &w, c.on_wake_list);
    EXPECT_EQ(q.TakeRunnable() == &w, c.on_run_list);
  }
  EXPECT_DEATH(
      {
        UmcgWorkQueues q;
        UmcgWorker w;
        w.status = kBlocked;
        OnWorkerWait(&q, &w);
      },
      "OnWorkerWait 0x[0-9a-f]+: bad status 0x1\\.");
}

// A wake-up handled without any slot report (no scheduling record, as for
// a worker between tasks): the worker simply runs.
TEST(UmcgMachineTest, OnWorkerWakeTransitions) {
  struct Case {
    uint32_t before;
    bool timed_out;
    UmcgWorker* (*expected)(UmcgWorker*);
    uint32_t after;
    bool on_run_list;
  };
  auto self = [](UmcgWorker* w) { return w; };
  auto none = [](UmcgWorker*) -> UmcgWorker* { return nullptr; };
  const Case cases[] = {
      {kBlocked, false, self, kRunning, false},
      {kBlocked | kResume, false, self, kRunning | kResume, true},
      {kWaiting, true, self, kRunning, false},
      // Its own server handles the flag.
      {kRunning, false, none, kRunning | kWoken, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    UmcgWorkQueues q;
    UmcgWorker w;
    w.status = c.before;
    w.timed_out_ = c.timed_out;
    EXPECT_EQ(OnWorkerWake(&q, false, &w, NoRunOrResume), c.expected(&w));
    EXPECT_EQ(w.status.load(), c.after);
    EXPECT_FALSE(w.timed_out_.load());
    // The run list drops a worker that is not waiting with a resume.
    EXPECT_EQ(q.TakeRunnable(), nullptr);
    EXPECT_EQ(w.resume_link.load(), nullptr);
    EXPECT_EQ(q.pending.load(), 0);
    (void)c.on_run_list;
  }
}

TEST(UmcgMachineDeathTest, OnWorkerWakeRefusesWhatCannotHappen) {
  struct Case {
    uint32_t status;
    bool timed_out;
    bool dob;
    const char* text;
  };
  const Case cases[] = {
      {kBlocked | kWoken, false, false, "Check !\\(prev_status & WorkerThread::kWoken\\) failed: "
                                        "Double wake\\."},
      {kWaiting, false, false,
       "Check worker->timed_out_.exchange\\(false, std::memory_order_seq_cst\\) failed: InWait "
       "wakeup without a timeout\\."},
      {0, false, false, "S: OnWorkerWake 0x[0-9a-f]+: bad status: 0x0\\."},
      {kBlocked, false, true, "Check thread_identity_ != nullptr failed: missing thread identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DEATH(
        {
          UmcgWorkQueues q;
          UmcgWorker w;
          w.status = c.status;
          w.timed_out_ = c.timed_out;
          w.domain_observed_blocking_ = c.dob;
          OnWorkerWake(&q, false, &w, NoRunOrResume);
        },
        c.text);
  }
  // A slot released without a scheduling link to report to.
  EXPECT_DEATH(
      {
        UmcgWorkQueues q;
        UmcgWorker w;
        w.status = kBlocked;
        w.domain_observed_blocking_ = true;
        w.thread_identity_ = base::scheduling::GetOrCreateCurrentThreadState();
        OnWorkerWake(&q, false, &w, NoRunOrResume);
      },
      "Check prev != nullptr \\|\\| !dob failed: DOB without schedulable\\.");
}

// ---- The stacks and lists ----

TEST(UmcgQueuesTest, TheRunListTakesTheEarliestResumeFirstAndDropsAtMostTen) {
  UmcgWorkQueues q;
  auto w = std::make_unique<UmcgWorker[]>(14);
  // 0..10 are running (their owners consume the resumes), 11..13 wait.
  for (int i = 0; i < 14; ++i) {
    w[i].status = i <= 10 ? kRunning : kWaiting;
    RawResume(&q, &w[i]);
  }
  EXPECT_EQ(q.pending.load(), 14);
  // Ten drops in a row, then the server turns elsewhere.
  EXPECT_EQ(q.TakeRunnable(), nullptr);
  EXPECT_EQ(q.pending.load(), 4);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(w[i].resume_link.load(), nullptr) << i;
  EXPECT_EQ(q.TakeRunnable(), &w[11]);  // after one more drop (10)
  EXPECT_EQ(q.TakeRunnable(), &w[12]);
  EXPECT_EQ(q.TakeRunnable(), &w[13]);
  EXPECT_EQ(q.TakeRunnable(), nullptr);
  EXPECT_EQ(q.pending.load(), 0);
}

TEST(UmcgQueuesTest, TheWakeStackGoesOntoTheFrontOfTheWakeListEarliestFirst) {
  UmcgWorkQueues q;
  auto w = std::make_unique<UmcgWorker[]>(5);
  for (int i = 0; i < 5; ++i) w[i].status = kBlocked;
  PushWakeup(&q, &w[0]);
  PushWakeup(&q, &w[1]);
  EXPECT_EQ(q.TakeWoken(), &w[0]);  // 1 stays on the list
  PushWakeup(&q, &w[2]);
  PushWakeup(&q, &w[3]);
  // A worker on the stack is not pushed twice.
  q.QueueForWake(&w[3]);
  EXPECT_EQ(q.TakeWoken(), &w[2]);
  EXPECT_EQ(q.TakeWoken(), &w[3]);
  EXPECT_EQ(q.TakeWoken(), &w[1]);
  EXPECT_EQ(q.TakeWoken(), nullptr);
  EXPECT_EQ(q.pending.load(), 0);
}

// Eight pushers resume and wake workers while two drainers take them off
// the lists: every worker comes off exactly once per push, none is lost.
TEST(UmcgQueuesStressTest, PushersAndDrainersHandleEveryWorkerOnce) {
  constexpr int kPushers = 8;
  constexpr int kPerPusher = 2000;
  UmcgWorkQueues q;
  auto w = std::make_unique<UmcgWorker[]>(kPushers * kPerPusher);
  std::vector<std::atomic<int>> seen_run(kPushers * kPerPusher);
  std::vector<std::atomic<int>> seen_wake(kPushers * kPerPusher);
  std::atomic<int> handled{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerPusher; ++i) {
        UmcgWorker* x = &w[p * kPerPusher + i];
        if (i % 2 == 0) {
          x->status = kWaiting;
          RawResume(&q, x);
        } else {
          x->status = kBlocked;
          PushWakeup(&q, x);
        }
      }
    });
  }
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&] {
      while (!done.load() || q.pending.load() > 0) {
        if (UmcgWorker* x = q.TakeRunnable()) {
          ++seen_run[x - w.get()];
          ++handled;
        }
        if (UmcgWorker* x = q.TakeWoken()) {
          ++seen_wake[x - w.get()];
          ++handled;
        }
        if (handled.load() == kPushers * kPerPusher) break;
      }
    });
  }
  for (int p = 0; p < kPushers; ++p) threads[p].join();
  done = true;
  for (size_t i = kPushers; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(handled.load(), kPushers * kPerPusher);
  for (int i = 0; i < kPushers * kPerPusher; ++i) {
    EXPECT_EQ(seen_run[i].load() + seen_wake[i].load(), 1) << i;
    if (i % kPerPusher % 2 == 0) {
      EXPECT_EQ(w[i].status.load(), kRunning) << i;
    }
  }
  EXPECT_EQ(q.pending.load(), 0);
}

// Resumes racing the handling of the same workers' wake-ups: whichever
// comes first, every wake-up is handled once, every worker ends up running
// with its resume kept for it to consume, and draining the run list drops
// them all.
TEST(UmcgQueuesStressTest, RawResumeRacesOnWorkerWake) {
  constexpr int kWorkers = 20000;
  UmcgWorkQueues q;
  auto w = std::make_unique<UmcgWorker[]>(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    w[i].status = kBlocked;
    PushWakeup(&q, &w[i]);
  }
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      const absl::Time limit = absl::Now() + absl::Seconds(60);
      while (woken.load() < kWorkers && absl::Now() < limit) {
        if (UmcgWorker* x = q.TakeWoken()) {
          EXPECT_EQ(OnWorkerWake(&q, false, x, NoRunOrResume), x);
          ++woken;
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      for (int i = r; i < kWorkers; i += 2) RawResume(&q, &w[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(woken.load(), kWorkers);
  for (int i = 0; i < kWorkers; ++i) ASSERT_EQ(w[i].status.load(), kRunning | kResume) << i;
  while (q.pending.load() > 0) EXPECT_EQ(q.TakeRunnable(), nullptr);
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_EQ(w[i].resume_link.load(), nullptr) << i;
    ASSERT_EQ(w[i].wake_link.load(), nullptr) << i;
  }
}

// ---- The domain on the fake kernel ----

struct TestDomain {
  explicit TestDomain(int concurrency, const char* name = "umcg-test")
      : domain(UmcgDomain::Create(name, concurrency)),
        root(new OrderedScheduler(OrderedScheduler::kFifo, domain)) {}
  // Waits for every thread to be idle, then destroys the domain.
  ~TestDomain() {
    EXPECT_TRUE(WaitUntil([&] { return domain->live_threads() == 1 + domain->pool()->total_idle(); }));
    delete domain;
    root->Release();
  }
  void Run(std::function<void()> body) {
    DomainWakeupAndDispatch(testing_util::NewClosureTask(domain, root, std::move(body)));
  }
  UmcgDomain* domain;
  OrderedScheduler* root;
};

TEST(UmcgDomainTest, TheFakeKernelOffersUmcg) {
  EXPECT_TRUE(UmcgKernelAvailable());
  EXPECT_TRUE(UmcgDomainAvailable());
}

// Two tasks hand work to each other through a condition variable: each
// wait parks its worker and frees a slot for the other, whose worker the
// waker switches to or resumes.
TEST(UmcgDomainTest, TasksHandWorkThroughACondVar) {
  for (int concurrency : {1, 2}) {
    SCOPED_TRACE(concurrency);
    TestDomain d(concurrency);
    EXPECT_TRUE(WaitUntil([&] { return g_fake->UmcgServers() == concurrency; }));
    constexpr int kRounds = 500;
    EXPECT_EQ(testing_util::PlayCondVarPingPong(
                  [&](std::function<void()> task) { d.Run(std::move(task)); }, kRounds),
              2 * kRounds);
  }
  // Every server unregistered and every worker exited with its domain.
  EXPECT_EQ(g_fake->UmcgServers(), 0);
  EXPECT_EQ(g_fake->UmcgWorkers(), 0);
}

// A timed wait ends through the kernel's time-out event: the server sets
// timed_out_, hands the worker its slot again and runs it.
TEST(UmcgDomainTest, ATimedWaitEndsWithATimeoutEvent) {
  TestDomain d(1);
  std::atomic<int> result{-1};
  d.Run([&] {
    absl::Mutex mu;
    absl::CondVar cv;
    absl::MutexLock lock(&mu);
    result = cv.WaitWithTimeout(&mu, absl::Milliseconds(10)) ? 1 : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);
}

// Interrupted calls go on as waits with flag 1: the switch of a server
// (after it resumed its worker), the waits of servers and workers.
TEST(UmcgDomainTest, InterruptedCallsGoOnAsWaitsWithTheContinueFlag) {
  TestDomain d(1);
  const int continued_before = g_fake->UmcgContinuedWaits();
  g_fake->InjectInterrupts(31, kUmcgCtxSwitch, 3);
  g_fake->InjectInterrupts(31, kUmcgWait, 3);
  absl::Mutex mu;
  absl::CondVar cv;
  int turn = 0;
  std::atomic<int> finished{0};
  auto player = [&](int me) {
    for (int i = 0; i < 50; ++i) {
      absl::MutexLock lock(&mu);
      while (turn % 2 != me) cv.Wait(&mu);
      ++turn;
      cv.SignalAll();
    }
    ++finished;
  };
  d.Run([&] { player(0); });
  d.Run([&] { player(1); });
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == 2; }));
  // Counted by the fake rather than read from its call records: the
  // program's earlier tests can fill those (100,000) under a loaded machine.
  EXPECT_GE(g_fake->UmcgContinuedWaits() - continued_before, 2);
}

TEST(UmcgDomainTest, OneDomainAtATime) {
  {
    TestDomain d(1);
    EXPECT_FALSE(UmcgDomainAvailable());
    EXPECT_EQ(CreateUmcgDomain("umcg-second", 1), nullptr);
  }
  // Once the first is gone, another can be made.
  base::scheduling::Domain* again = CreateUmcgDomain("umcg-again", 1);
  ASSERT_NE(again, nullptr);
  delete again;
}

// Two factory calls at once: one gets the domain, the other null; neither
// ends the process.
TEST(UmcgDomainTest, ConcurrentFactoryCallsYieldOneDomain) {
  for (int round = 0; round < 5; ++round) {
    std::atomic<base::scheduling::Domain*> made[2] = {nullptr, nullptr};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        made[i] = CreateUmcgDomain("umcg-race", 1);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ((made[0].load() != nullptr) + (made[1].load() != nullptr), 1);
    delete made[0].load();
    delete made[1].load();
  }
}

TEST(UmcgDomainDeathTest, ASecondDomainClaimedByABugIsFatal) {
  EXPECT_DEATH(
      {
        UmcgDomain::Create("umcg-one", 1);
        UmcgDomain::Create("umcg-two", 1);
      },
      "Check !created_.exchange\\(true, std::memory_order_seq_cst\\) failed: Only a single UMCG "
      "domain per process is currently allowed\\.");
}

// A worker that blocks in the kernel: its server releases the fiber's slot
// and another fiber runs on it meanwhile; the wake-up gets it a slot again.
TEST(UmcgDomainTest, ABlockedWorkerGivesItsSlotAway) {
  TestDomain d(1);
  std::atomic<bool> other_ran{false};
  std::atomic<bool> done{false};
  absl::Mutex mu;
  absl::CondVar cv;
  bool go = false;
  // The second fiber waits first, so that it is bound to a worker when the
  // first one blocks.
  d.Run([&] {
    {
      absl::MutexLock lock(&mu);
      while (!go) cv.Wait(&mu);
    }
    other_ran = true;
  });
  d.Run([&] {
    {
      absl::MutexLock lock(&mu);
      go = true;
      cv.Signal();
    }
    g_fake->UmcgBlockInKernel([&] { BlockedUntil([&] { return other_ran.load(); }); });
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_TRUE(other_ran.load());
}

// A fiber ends and hands its slot to a waiting fiber, whose worker its own
// worker switches to directly: that worker runs for the first one's server,
// so its block goes to that server, which moves the slot to a third fiber
// meanwhile (at concurrency 1 the third runs only so).
TEST(UmcgDomainTest, AWorkerSwitchedToByAnotherBlocksOnItsServer) {
  const int switches = g_fake->UmcgWorkerSwitches();
  TestDomain d(1);
  std::atomic<bool> third_ran{false};
  std::atomic<bool> done{false};
  absl::Mutex mu;
  absl::CondVar cv;
  bool go = false;
  // Bound to a worker of its own while it waits.
  d.Run([&] {
    {
      absl::MutexLock lock(&mu);
      while (!go) cv.Wait(&mu);
    }
    g_fake->UmcgBlockInKernel([&] { BlockedUntil([&] { return third_ran.load(); }); });
    done = true;
  });
  d.Run([&] {
    {
      absl::MutexLock lock(&mu);
      go = true;
      cv.Signal();
    }
    // Queued behind the woken fiber, which takes the slot as this one ends.
    d.Run([&] { third_ran = true; });
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_TRUE(third_ran.load());
  EXPECT_GT(g_fake->UmcgWorkerSwitches(), switches);
}

// A worker blocking in a real system call (a read of an empty pipe, with no
// call to the fake) gives its slot away as for any block in the kernel: at
// concurrency 1 the writer's fiber runs meanwhile and ends the read.
TEST(UmcgDomainTest, AWorkerBlockedInARealCallGivesItsSlotAway) {
  if (absl::Status s = FakeKernel::UmcgCanWatchRealCalls(); !s.ok()) {
    GTEST_SKIP() << "the fake kernel cannot see a worker block in a real call here: " << s;
  }
  g_fake->SetUmcgWatchesRealCalls(true);
  const int blocks = g_fake->UmcgRealBlocks();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<long> read_result{-2};
  std::atomic<long> write_result{-2};
  {
    TestDomain d(1);
    d.Run([&] {
      char c;
      read_result = read(fds[0], &c, 1);  // the pipe is empty
    });
    d.Run([&] {
      const char c = 'x';
      write_result = write(fds[1], &c, 1);
    });
    EXPECT_TRUE(WaitUntil([&] { return read_result.load() != -2; }));
  }
  g_fake->SetUmcgWatchesRealCalls(false);
  EXPECT_EQ(read_result.load(), 1);
  EXPECT_EQ(write_result.load(), 1);
  EXPECT_GE(g_fake->UmcgRealBlocks() - blocks, 2);  // the read, and the write
  close(fds[0]);
  close(fds[1]);
}

// In a section that disables rescheduling the blocked worker keeps its
// server: the server waits for its wake-up instead of moving the slot, so
// at concurrency 1 the other fiber runs only afterwards.
TEST(UmcgDomainTest, ABlockInsideARescheduleDisabledSectionKeepsTheServer) {
  TestDomain d(1);
  std::atomic<int> order{0};
  std::atomic<int> other_at{-1};
  std::atomic<bool> done{false};
  d.Run([&] {
    d.Run([&] { other_at = order++; });
    {
      base::scheduling::SchedulingGuard::ScopedDisable disable;
      g_fake->UmcgBlockInKernel([] { usleep(20000); });
      ++order;  // 0: before the other fiber ran
    }
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load() && other_at.load() != -1; }));
  EXPECT_EQ(other_at.load(), 1);
}

// A preempted worker whose slot no other fiber wants gets it back at once.
TEST(UmcgDomainTest, APreemptedWorkerWithoutRivalsRunsOn) {
  TestDomain d(1);
  std::atomic<int> preempted{0};
  d.Run([&] {
    for (int i = 0; i < 5; ++i) {
      g_fake->UmcgPreemptSelf();
      ++preempted;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return preempted.load() == 5; }));
}

// A preempted worker with a rival gives the slot to it and runs again once
// the rival is done with it.
TEST(UmcgDomainTest, APreemptedWorkerYieldsToARival) {
  TestDomain d(1);
  std::atomic<int> order{0};
  std::atomic<int> rival_at{-1};
  std::atomic<int> mine_at{-1};
  d.Run([&] {
    d.Run([&] { rival_at = order++; });
    g_fake->UmcgPreemptSelf();
    mine_at = order++;
  });
  ASSERT_TRUE(WaitUntil([&] { return mine_at.load() != -1 && rival_at.load() != -1; }));
  EXPECT_EQ(rival_at.load(), 0);
  EXPECT_EQ(mine_at.load(), 1);
}

TEST(UmcgDomainTest, WakeServerReturnsFalseWithoutAnIdleServer) {
  std::thread t([] {
    UmcgRegisterServer();
    EXPECT_FALSE(UmcgWakeServer());
    UmcgUnregister();
  });
  t.join();
}

TEST(UmcgDomainDeathTest, UnexpectedEventsAndResultsAreFatal) {
  // An exit event in an idle server's array.
  EXPECT_DEATH(
      {
        TestDomain d(1);
        ASSERT_TRUE(WaitUntil([] { return g_fake->UmcgIdleServers() == 1; }));
        g_fake->PushUmcgEvent(0x1000 | kUmcgEventExit);
        absl::SleepFor(absl::Seconds(60));
      },
      "Unexpected worker event: 0x1004");
  // A wake-up of a worker event 0 that carries no worker.
  EXPECT_DEATH(
      {
        TestDomain d(1);
        ASSERT_TRUE(WaitUntil([] { return g_fake->UmcgIdleServers() == 1; }));
        g_fake->PushUmcgEvent(kUmcgEventWake);
        absl::SleepFor(absl::Seconds(60));
      },
      "Check worker != nullptr failed: nullptr");
  // Wake answers anything but 0 or EAGAIN.
  EXPECT_DEATH(
      {
        g_fake->SetUmcgWakeResult(-EPERM);
        UmcgWakeServer();
      },
      "Check failed: errno == EAGAIN \\(1 vs. 11\\)");
}

}  // namespace
}  // namespace thread::internal
