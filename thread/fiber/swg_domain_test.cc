// The switch-to-group domains, both versions, on the fake production
// kernel: the factories and their choice by interface level and flag, tasks
// handing work to each other, and the designates' decisions driven by
// scripted group events. A task stands for a member blocking in the kernel
// with FakeKernel::BlockInKernel(): the designate running it gets the CPU
// back, and the member goes on only when a designate runs it again.
//
// The whole program runs on the fake, installed before main() (the kernel is
// probed once per process), with the group interface of level
// SWG_TEST_LEVEL (default 2).
#include "thread/fiber/swg_domain.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "absl/base/config.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "base/scheduling/ordered_scheduler.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "kalvorn/api/base/switchto.h"
#include "kalvorn/api/base/switchto_group.h"
#include "thread/fiber/internal/domain_test_util.h"
#include "thread/fiber/internal/production_domains.h"
#include "thread/fiber/swg_domain_v2.h"

namespace thread {
namespace {

using base::scheduling::DomainWakeupAndDispatch;
using kalvorn::FakeKernel;
using kalvorn::SwitchTo;
using testing_util::WaitUntil;

int GroupLevel() {
  const char* level = getenv("SWG_TEST_LEVEL");
  return level != nullptr ? atoi(level) : 2;
}

FakeKernel* InstallFake() {
  auto* fake = new FakeKernel;
  fake->SetVersion(0, 0, 0);
  fake->SetVersion(1, 1, 6);
  fake->SetVersion(2, 0, 0);
  fake->SetSwitchToGroupCalls(GroupLevel());
  kalvorn::SetKernelBackendForTesting(fake);
  return fake;
}
FakeKernel* const g_fake = InstallFake();

// Inside a task: spins (never through the sleep hook, which would give the
// task's slot away) until `done` holds; false after 60 s.
template <typename Done>
bool SpinUntil(Done done) {
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  while (!done()) {
    if (absl::Now() > deadline) return false;
    sched_yield();
  }
  return true;
}

// The two versions, for typed tests.
struct V1 {
  using Domain = swg_v1::SwgDomain;
  using Worker = swg_v1::SwgWorkerThread;
  static constexpr int kCreateCall = 6;
  static constexpr int kWaitCall = 11;
};
struct V2 {
  using Domain = swg_v2::SwgDomain;
  using Worker = swg_v2::SwgWorkerThread;
  static constexpr int kCreateCall = 27;
  static constexpr int kWaitCall = 28;
};

// A domain of one version with its FIFO root; deleted at the end.
template <typename V>
struct TestDomain {
  explicit TestDomain(int concurrency, const char* name = "swg-test")
      : domain(V::Domain::Create(name, concurrency)),
        root(new OrderedScheduler(OrderedScheduler::kFifo, domain)) {}
  ~TestDomain() {
    delete domain;
    root->Release();
  }
  void Run(std::function<void()> body) {
    DomainWakeupAndDispatch(testing_util::NewClosureTask(domain, root, std::move(body)));
  }
  typename V::Domain* domain;
  OrderedScheduler* root;
};

// The member thread running the calling task.
template <typename V>
typename V::Worker* CurrentWorker() {
  return static_cast<typename V::Worker*>(static_cast<CommonFiberDomainThread*>(
      base::scheduling::CurrentSchedulable()->owner_or_entry.load()));
}

long CookieOf(const void* worker) { return reinterpret_cast<long>(worker); }

// The group calls of `calls` (numbers) about the member with `handle`,
// issued from record index `from` on.
std::vector<int> MemberCalls(size_t from, int64_t handle, std::vector<int> calls) {
  std::vector<int> out;
  const std::vector<FakeKernel::CallRecord> records = g_fake->Calls();
  for (size_t i = from; i < records.size(); ++i) {
    const FakeKernel::CallRecord& r = records[i];
    if (std::find(calls.begin(), calls.end(), r.call) == calls.end()) continue;
    // RunMember passes the handle first, the others after the descriptor.
    const long member = r.call == 9 ? r.args[0] : r.args[1];
    if (member == handle) out.push_back(r.call);
  }
  return out;
}

// Group switches (SwitchTo operation 6) to `handle` from record index `from`.
int GroupSwitchesTo(size_t from, int64_t handle) {
  int n = 0;
  const std::vector<FakeKernel::CallRecord> records = g_fake->Calls();
  for (size_t i = from; i < records.size(); ++i) {
    n += records[i].call == 1 && records[i].args[0] == SwitchTo::kGroupSwitch &&
         records[i].args[1] == handle;
  }
  return n;
}

// Whether a designate has handled the `nth` report of `cookie` (by the wait
// call `wait_call`) since record index `from`: it has asked for the next
// member since.
bool DesignateHandled(size_t from, int wait_call, long cookie, int nth) {
  const std::vector<FakeKernel::CallRecord> records = g_fake->Calls();
  int seen = 0;
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].call != wait_call) continue;
    if (seen == nth) return true;
    seen += records[i].result == cookie;
  }
  return false;
}

// ---- Probes and factories ----

TEST(SwgDomainTest, FactoriesFollowTheInterfaceLevelAndTheFlag) {
  const int level = GroupLevel();
  EXPECT_TRUE(SwgDomainAvailable());
  EXPECT_EQ(kalvorn::SwgApiLevel(), level);
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2);
    FLAGS_swg_domain_v2 = v2;
    const int v1_creates = g_fake->CallCount(6);
    const int v2_creates = g_fake->CallCount(27);
    base::scheduling::Domain* domain = internal::CreateSwgDomain("swg-factory", 2);
    ASSERT_NE(domain, nullptr);
    const bool built_v2 = v2 && level >= 2;
    EXPECT_EQ(dynamic_cast<swg_v2::SwgDomain*>(domain) != nullptr, built_v2);
    EXPECT_EQ(dynamic_cast<swg_v1::SwgDomain*>(domain) != nullptr, !built_v2);
    EXPECT_EQ(g_fake->CallCount(6) - v1_creates, built_v2 ? 0 : 1);
    EXPECT_EQ(g_fake->CallCount(27) - v2_creates, built_v2 ? 1 : 0);
    EXPECT_EQ(base::scheduling::CountRegisteredDomains("swg-factory"), 1);
    delete domain;
  }
  FLAGS_swg_domain_v2 = false;
  base::scheduling::Domain* v2 = internal::CreateSwgDomainV2("swg-factory-v2", 1);
  EXPECT_EQ(v2 != nullptr, level >= 2);
  delete v2;
}

// The kernel may offer the calls and still make no group: the factories
// return null (an ERROR line says so) instead of building a domain on no
// group, and the domain choice goes on to the next kind.
TEST(SwgDomainTest, NoGroupNoDomain) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2);
    FLAGS_swg_domain_v2 = v2;
    g_fake->SetGroupCallResult(6, -ENOMEM);
    g_fake->SetGroupCallResult(27, -EMFILE);
    EXPECT_EQ(internal::CreateSwgDomain("swg-nogroup", 2), nullptr);
    EXPECT_EQ(internal::CreateSwgDomainV2("swg-nogroup", 2), nullptr);
    EXPECT_EQ(base::scheduling::CountRegisteredDomains("swg-nogroup"), 0);
    g_fake->SetGroupCallResult(6, FakeKernel::kNoOverride);
    g_fake->SetGroupCallResult(27, FakeKernel::kNoOverride);
  }
  FLAGS_swg_domain_v2 = false;
}

// ---- Both versions ----

template <typename V>
class SwgBothVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::is_same_v<V, V2> && GroupLevel() < 2) GTEST_SKIP() << "no level-2 group interface";
  }
};
using Versions = ::testing::Types<V1, V2>;
TYPED_TEST_SUITE(SwgBothVersionsTest, Versions);

// Designates are named after the domain, one per slot; members after the
// domain with "-WorkerT". Two tasks on one slot hand work to each other
// through a condition variable, blocking and switching with SwitchTo.
TYPED_TEST(SwgBothVersionsTest, TasksHandWorkThroughACondVarOnOneSlot) {
  TestDomain<TypeParam> d(1, "swg-pingpong");
  ASSERT_EQ(d.domain->designates().size(), 1u);
  EXPECT_EQ(d.domain->designates()[0]->name_prefix(), "swg-pingpong_designate_0");
  constexpr int kRounds = 500;
  std::atomic<bool> named{false};
  EXPECT_EQ(testing_util::PlayCondVarPingPong(
                [&](std::function<void()> task) { d.Run(std::move(task)); }, kRounds,
                [&](int, int round) {
                  if (round == 0) {
                    named = CurrentWorker<TypeParam>()->name_prefix() == "swg-pingpong-WorkerT";
                  }
                }),
            2 * kRounds);
  EXPECT_TRUE(named.load());
}

// A member blocking in the kernel while it holds its slot: the designate
// that runs it gets the CPU back and gives the slot to the next task (B);
// when the member's call completes while B holds the slot, the member is
// parked until the core grants it a slot, and B's thread, finishing, runs it
// with the group switch. (The first block, with rescheduling disabled, only
// makes the designate run the member: a member in such a section keeps its
// CPU.)
template <typename TypeParam>
void SlotMovesWhileAMemberBlocksInTheKernel() {
  const size_t from = g_fake->Calls().size();
  TestDomain<TypeParam> d(1, "swg-preempt");
  std::atomic<typename TypeParam::Worker*> a_worker{nullptr};
  std::atomic<bool> b_submitted{false};
  std::atomic<int> a_done{0};
  std::atomic<int> b_saw_preempted{-1};
  std::atomic<typename TypeParam::Worker*> b_worker{nullptr};
  std::atomic<bool> b_saw_parked{false};
  d.Run([&] {
    typename TypeParam::Worker* me = CurrentWorker<TypeParam>();
    a_worker = me;
    {
      base::scheduling::SchedulingGuard::ScopedDisable keep_cpu;
      g_fake->BlockInKernel(/*woken_at_once=*/true);
    }
    if (!SpinUntil([&] { return b_submitted.load(); })) return;
    g_fake->BlockInKernel(/*woken_at_once=*/false);
    a_done = 1;
  });
  ASSERT_TRUE(WaitUntil([&] { return a_worker.load() != nullptr; }));
  d.Run([&] {
    typename TypeParam::Worker* a = a_worker.load();
    b_worker = CurrentWorker<TypeParam>();
    if constexpr (std::is_same_v<TypeParam, V1>) b_saw_preempted = a->preempted() ? 1 : 0;
    // A's call completes; B still holds the only slot, until the designate
    // has parked A.
    g_fake->PushGroupEvent(CookieOf(a));
    SpinUntil([&] { return DesignateHandled(from, TypeParam::kWaitCall, CookieOf(a), 2); });
    b_saw_parked = a->parked();
  });
  b_submitted = true;
  ASSERT_TRUE(WaitUntil([&] { return a_done.load() == 1; }));
  EXPECT_NE(b_worker.load(), a_worker.load());
  EXPECT_TRUE(b_saw_parked.load());
  const int64_t a_handle = a_worker.load()->handle();
  EXPECT_EQ(GroupSwitchesTo(from, a_handle), 1);
  if constexpr (std::is_same_v<TypeParam, V1>) {
    EXPECT_EQ(b_saw_preempted.load(), 1);
    EXPECT_EQ(MemberCalls(from, a_handle, {9, 12, 14, 29}), (std::vector<int>{9}));
  } else {
    // Settled once, before its slot went to B.
    EXPECT_EQ(MemberCalls(from, a_handle, {9, 12, 14, 29}), (std::vector<int>{9, 29}));
  }
}
TYPED_TEST(SwgBothVersionsTest, TheSlotMovesWhileAMemberBlocksInTheKernel) {
  SlotMovesWhileAMemberBlocksInTheKernel<TypeParam>();
}

// The set-up of the real-call cases: the fake watches group members' real
// calls while it lives, and an empty pipe for a member to block on. Records
// the block count and the call log's length at the start.
class RealCallWatch {
 public:
  RealCallWatch()
      : blocks_(g_fake->GroupRealBlocks()), from_(g_fake->Calls().size()) {
    g_fake->SetGroupWatchesRealCalls(true);
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~RealCallWatch() {
    Stop();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  RealCallWatch(const RealCallWatch&) = delete;
  RealCallWatch& operator=(const RealCallWatch&) = delete;

  // Ends the watch early (once the domain is gone); the pipe stays open.
  void Stop() { g_fake->SetGroupWatchesRealCalls(false); }
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  int blocks() const { return blocks_; }  // GroupRealBlocks() at the start
  size_t from() const { return from_; }  // the call log's length at the start

 private:
  const int blocks_;
  const size_t from_;
  int fds_[2];
};

// A member blocking in a real system call (a read of an empty pipe, with no
// call to the fake) gives its CPU back to its designate as for any block in
// the kernel, and the designate gives its slot away: at concurrency 1 the
// writer's task runs meanwhile and ends the read. The reader goes on only
// once a designate has run it again (RunMember after its call).
TYPED_TEST(SwgBothVersionsTest, AMemberBlockedInARealCallGivesItsSlotAway) {
  if (absl::Status s = FakeKernel::UmcgCanWatchRealCalls(); !s.ok()) {
    GTEST_SKIP() << "the fake kernel cannot see a member block in a real call here: " << s;
  }
  RealCallWatch watch;
  ASSERT_TRUE(watch.ok());
  std::atomic<long> read_result{-2};
  std::atomic<long> write_result{-2};
  std::atomic<int64_t> reader{0};
  {
    TestDomain<TypeParam> d(1, "swg-realcall");
    d.Run([&] {
      reader = CurrentWorker<TypeParam>()->handle();
      char c;
      read_result = read(watch.read_end(), &c, 1);  // the pipe is empty
    });
    d.Run([&] {
      const char c = 'x';
      write_result = write(watch.write_end(), &c, 1);
    });
    EXPECT_TRUE(WaitUntil([&] { return read_result.load() != -2; }));
  }
  watch.Stop();
  EXPECT_EQ(read_result.load(), 1);
  EXPECT_EQ(write_result.load(), 1);
  EXPECT_GE(g_fake->GroupRealBlocks() - watch.blocks(), 2);  // the read, and the write
  // Run by a designate as it joined, and again after its read.
  const std::vector<int> runs = MemberCalls(watch.from(), reader.load(), {9});
  EXPECT_GE(runs.size(), 2u);
}

// A member resumed while every CPU of the group is busy (the only CPU went
// back to its designate with a reader's real call) is reported to the group
// from its wait, and a designate lends it its CPU: it runs on a designate's
// CPU, so that a block of its own would reach the domain too. Its write ends
// the read.
TYPED_TEST(SwgBothVersionsTest, AMemberResumedWhileEveryCpuIsBusyRunsOnADesignatesCpu) {
  if (absl::Status s = FakeKernel::UmcgCanWatchRealCalls(); !s.ok()) {
    GTEST_SKIP() << "the fake kernel cannot see a member block in a real call here: " << s;
  }
  RealCallWatch watch;
  ASSERT_TRUE(watch.ok());
  absl::Notification go;
  std::atomic<int64_t> waiter{0};
  std::atomic<int> on_designate_cpu{-1};
  std::atomic<long> read_result{-2};
  std::atomic<int64_t> reader{0};
  {
    TestDomain<TypeParam> d(1, "swg-busy");
    d.Run([&] {
      waiter = CurrentWorker<TypeParam>()->handle();
      go.WaitForNotification();  // its slot goes to the reader meanwhile
      on_designate_cpu = g_fake->RunByDesignate(static_cast<uint64_t>(waiter.load())) ? 1 : 0;
      const char c = 'x';
      EXPECT_EQ(write(watch.write_end(), &c, 1), 1);
    });
    d.Run([&] {
      char c;
      reader = CurrentWorker<TypeParam>()->handle();
      read_result = read(watch.read_end(), &c, 1);  // the pipe is empty
    });
    // The reader's block gave the only CPU back: the resume finds none free.
    EXPECT_TRUE(WaitUntil([&] {
      return reader.load() != 0 && !g_fake->RunByDesignate(static_cast<uint64_t>(reader.load()));
    }));
    EXPECT_GT(g_fake->GroupRealBlocks(), watch.blocks());
    go.Notify();
    EXPECT_TRUE(WaitUntil([&] { return read_result.load() != -2; }));
  }
  watch.Stop();
  EXPECT_EQ(on_designate_cpu.load(), 1);
  EXPECT_EQ(read_result.load(), 1);
  // Run by a designate as it joined, and again after its resume.
  EXPECT_GE(MemberCalls(watch.from(), waiter.load(), {9}).size(), 2u);
}

// Destruction: the pool's members end and leave the group first, then the
// group is destroyed, which ends the designates, which are joined.
TYPED_TEST(SwgBothVersionsTest, DestructionLeavesThenDestroysThenJoins) {
  const size_t from = g_fake->Calls().size();
  {
    TestDomain<TypeParam> d(2, "swg-destroyed");
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) d.Run([&] { ++done; });
    ASSERT_TRUE(WaitUntil([&] { return done.load() == 3; }));
  }
  const std::vector<FakeKernel::CallRecord> records = g_fake->Calls();
  size_t last_leave = 0;
  size_t destroy = 0;
  int leaves = 0;
  int ends = 0;
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].call == 8) {
      last_leave = i;
      ++leaves;
    }
    if (records[i].call == 15) destroy = i;
    if (records[i].call == TypeParam::kWaitCall &&
        records[i].result == (TypeParam::kWaitCall == 11 ? 0 : -ESRCH)) {
      ++ends;
    }
  }
  EXPECT_GE(leaves, 1);
  ASSERT_GT(destroy, 0u);
  EXPECT_LT(last_leave, destroy);
  // A designate that was between passes when it was told to exit ends
  // without asking again.
  EXPECT_LE(ends, 2);
  EXPECT_EQ(g_fake->GroupMembers(), 0);
}

// ---- The first version ----

class SwgDomainV1Test : public ::testing::Test {};

// WaitForMember errors are retried after a millisecond. A member reported
// woken while it still holds its slot is parked and marked for a rerun; run
// by the designate, and giving the CPU back, it is run again at once (its
// slot stays).
void MemberWokenWithItsSlotIsRunAgain() {
  TestDomain<V1> d(1, "swg-rerun");
  for (int i = 0; i < 5; ++i) g_fake->PushGroupEvent(-EIO);
  const size_t from = g_fake->Calls().size();
  std::atomic<swg_v1::SwgWorkerThread*> a_worker{nullptr};
  std::atomic<int> stage{0};
  d.Run([&] {
    swg_v1::SwgWorkerThread* me = CurrentWorker<V1>();
    a_worker = me;
    g_fake->PushGroupEvent(CookieOf(me));
    if (!SpinUntil([&] { return me->rerun() && me->parked(); })) return;
    stage = 1;
    g_fake->BlockInKernel(/*woken_at_once=*/true);  // parked: a designate runs it
    stage = 2;
    g_fake->BlockInKernel(/*woken_at_once=*/false);  // rerun at once
    stage = me->rerun() || me->parked() ? -1 : 3;
  });
  ASSERT_TRUE(WaitUntil([&] { return stage.load() == 3 || stage.load() < 0; }));
  EXPECT_EQ(stage.load(), 3);
  EXPECT_EQ(MemberCalls(from, a_worker.load()->handle(), {9, 12, 14, 29}),
            (std::vector<int>{9, 9}));
  EXPECT_TRUE(a_worker.load()->running());
  EXPECT_FALSE(a_worker.load()->preempted());
}
TEST(SwgDomainV1Test, AMemberWokenWithItsSlotIsRunAgain) { MemberWokenWithItsSlotIsRunAgain(); }

// A task whose member is parked in the group, woken through a condition
// variable: Wakeup requeues the member in the group (RequeueWaiter) instead
// of resuming it, and a designate runs it.
void WakingAParkedMemberRequeuesIt() {
  TestDomain<V1> d(1, "swg-requeue");
  const size_t from = g_fake->Calls().size();
  std::atomic<swg_v1::SwgWorkerThread*> a_worker{nullptr};
  absl::Mutex mu;
  absl::CondVar cv;
  bool waiting = false;  // guarded by mu
  bool go = false;       // guarded by mu
  std::atomic<int> done{0};
  d.Run([&] {
    swg_v1::SwgWorkerThread* me = CurrentWorker<V1>();
    a_worker = me;
    g_fake->PushGroupEvent(CookieOf(me));
    if (!SpinUntil([&] { return me->parked(); })) return;
    absl::MutexLock lock(&mu);
    waiting = true;
    while (!go) cv.Wait(&mu);
    done = 1;
  });
  {
    absl::MutexLock lock(&mu);
    mu.Await(absl::Condition(&waiting));
  }
  // A task that can run only once A gave its slot up, and that gives it
  // back: A then blocks, and its wake-up finds the slot free.
  std::atomic<bool> c_ran{false};
  d.Run([&] { c_ran = true; });
  ASSERT_TRUE(WaitUntil([&] { return c_ran.load() && d.domain->pool()->total_idle() >= 1; }));
  {
    absl::MutexLock lock(&mu);
    go = true;
    cv.Signal();
  }
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
  const std::vector<int> calls = MemberCalls(from, a_worker.load()->handle(), {9, 12, 14, 29});
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], 12);  // RequeueWaiter
  EXPECT_EQ(calls[1], 9);   // then a designate runs it
}
TEST(SwgDomainV1Test, WakingAParkedMemberRequeuesIt) { WakingAParkedMemberRequeuesIt(); }

// The exit barrier: an ending member waits, on real futex words, until every
// designate has begun a new pass.
TEST(SwgDomainV1Test, TheExitBarrierWaitsForEveryDesignate) {
  TestDomain<V1> d(2, "swg-barrier");
  // Designates now wait for events without the fake's periodic wake-up.
  g_fake->SetWaitForMemberTick(absl::InfiniteDuration());
  ASSERT_TRUE(WaitUntil([&] {
    int blocked = 0;
    for (const FakeKernel::CallRecord& r : g_fake->Calls()) {
      blocked += r.call == 11 && r.result == FakeKernel::kPendingResult;
    }
    return blocked == 2;
  }));
  const int32_t before0 = d.domain->designates()[0]->generation().load();
  const int32_t before1 = d.domain->designates()[1]->generation().load();
  std::atomic<bool> passed{false};
  std::thread member([&] {
    d.domain->ExitBarrier();
    passed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return d.domain->exit_waiters() == 1; }));
  EXPECT_FALSE(passed.load());  // both designates are still waiting for events
  ASSERT_TRUE(WaitUntil([&] {
    g_fake->PushGroupEvent(-EAGAIN);
    return passed.load();
  }));
  member.join();
  EXPECT_NE(d.domain->designates()[0]->generation().load(), before0);
  EXPECT_NE(d.domain->designates()[1]->generation().load(), before1);
  EXPECT_EQ(d.domain->exit_waiters(), 0);
  g_fake->SetWaitForMemberTick(absl::Milliseconds(10));
}

TEST(SwgDomainV1Test, WithoutDesignatesTheExitBarrierIsPassedAtOnce) {
  auto* domain = swg_v1::SwgDomain::Create("swg-none", 0);
  ASSERT_NE(domain, nullptr);
  EXPECT_TRUE(domain->designates().empty());
  domain->ExitBarrier();
  EXPECT_EQ(domain->exit_waiters(), 0);
  delete domain;
}

TEST(SwgDomainV1DeathTest, AFailedDestroyIsFatalWhenTheHandleIsDeleted) {
  EXPECT_DEATH(
      {
        g_fake->SetGroupCallResult(15, -EBUSY);
        delete swg_v1::SwgDomain::Create("swg-undestroyed", 1);
      },
      "Destroy\\(\\) must be called first");
}

// ---- The second version ----

class SwgDomainV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GroupLevel() < 2) GTEST_SKIP() << "no level-2 group interface";
  }
};

// On a quiesced domain every member that gives the CPU back keeps it: it is
// settled, then requeued, then run again; a give-back status with bit 2
// leaves it to the kernel without either. Interrupted PollWaits are
// reissued.
void SettleComesBeforeRequeueAndStatusBitTwoSkipsBoth() {
  TestDomain<V2> d(1, "swg-settle");
  d.domain->Quiesce();
  for (int i = 0; i < 3; ++i) g_fake->PushGroupEvent(-EINTR);
  const size_t from = g_fake->Calls().size();
  std::atomic<swg_v2::SwgWorkerThread*> a_worker{nullptr};
  std::atomic<int> done{0};
  d.Run([&] {
    a_worker = CurrentWorker<V2>();
    g_fake->BlockInKernel(/*woken_at_once=*/true);  // a designate runs it
    g_fake->PushRunMemberStatus(2);
    g_fake->BlockInKernel(/*woken_at_once=*/true);  // left to the kernel, reported again
    g_fake->BlockInKernel(/*woken_at_once=*/false);  // settled, requeued, run again
    done = 1;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
  EXPECT_EQ(MemberCalls(from, a_worker.load()->handle(), {9, 12, 14, 29}),
            (std::vector<int>{9, 9, 29, 14, 9}));
  int interrupted = 0;
  for (const FakeKernel::CallRecord& r : g_fake->Calls()) interrupted += r.call == 28 && r.result == -EINTR;
  EXPECT_GE(interrupted, 3);
}
TEST_F(SwgDomainV2Test, SettleComesBeforeRequeueAndStatusBitTwoSkipsBoth) {
  SettleComesBeforeRequeueAndStatusBitTwoSkipsBoth();
}

TEST_F(SwgDomainV2Test, UnexpectedPollWaitResultsAreFatal) {
  EXPECT_DEATH(
      {
        auto* domain = swg_v2::SwgDomain::Create("swg-esrch", 1);
        (void)domain;
        g_fake->PushGroupEvent(-ESRCH);
        absl::SleepFor(absl::Seconds(60));
      },
      "Check exiting_.load\\(std::memory_order_relaxed\\) failed: Unexpected ESRCH from PollWait.");
  EXPECT_DEATH(
      {
        auto* domain = swg_v2::SwgDomain::Create("swg-einval", 1);
        (void)domain;
        g_fake->PushGroupEvent(-EINVAL);
        absl::SleepFor(absl::Seconds(60));
      },
      "Check result.syscall_errno\\(\\) == EINTR failed: Unexpected PollWait error");
}

// ---- Stress (a run of its own, label "stress") ----

// The scripted scenarios again and again, each on a fresh domain (made,
// driven and destroyed with its designates), so that designates, members
// and wakers race in every order the machine allows. Bounded by a count and
// a wall-clock guard.
TYPED_TEST(SwgBothVersionsTest, ScriptedRacesRepeated) {
  if (getenv("SWG_TEST_STRESS") == nullptr) {
    GTEST_SKIP() << "a stress run of its own sets SWG_TEST_STRESS=1";
  }
  const absl::Time start = absl::Now();
  for (int round = 0; round < 40 && absl::Now() - start < absl::Seconds(20); ++round) {
    SCOPED_TRACE(round);
    SlotMovesWhileAMemberBlocksInTheKernel<TypeParam>();
    if constexpr (std::is_same_v<TypeParam, V1>) {
      MemberWokenWithItsSlotIsRunAgain();
      WakingAParkedMemberRequeuesIt();
    } else {
      SettleComesBeforeRequeueAndStatusBitTwoSkipsBoth();
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace thread
