/*
 * Drives OrderedScheduler from one thread through the scheduling downcalls, on a RecordingDomain
 * that runs nothing and only records wake-ups and parks. Each test builds a Tree, wakes its tasks
 * and sets the calling thread's link with SetCurrentSchedulable before each leave or reschedule,
 * since those downcalls act for the current schedulable. The returned task, or null, shows which
 * task the scheduler put on a slot. Death tests check the fatal checks, and the last test checks
 * that CombiningLock runs every request exactly once under contention.
 */
#include "base/scheduling/ordered_scheduler.h"

#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/scheduling/combining_lock.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/testing_domain.h"
#include "base/scheduling/thread_state.h"
#include "gtest/gtest.h"

namespace base::scheduling {
namespace {

using thread::OrderedScheduler;

// A domain with a root scheduler of `slots` slots, torn down at the end.
struct Tree {
  explicit Tree(int slots, OrderedScheduler::Mode mode = OrderedScheduler::kFifo)
      : domain(slots), root(new OrderedScheduler(mode, &domain)) {}
  // Teardown has to empty the slots and the queue before the tasks are deleted.
  ~Tree() {
    // Tasks still on a slot finish, handing the slot to what is queued.
    for (Schedulable* t : tasks) {
      // The walk starts only at a task that holds a slot. Each DomainLeaveSlot returns the queued
      // task that takes over that slot, or null, so the chain goes on until the slot goes idle.
      for (Schedulable* running = t->managing_slot != nullptr ? t : nullptr; running != nullptr;) {
        SetCurrentSchedulable(running);
        running = DomainLeaveSlot(running);
      }
    }
    // Clears the link so the thread does not point at a task about to be deleted.
    SetCurrentSchedulable(nullptr);
    for (Schedulable* t : tasks) root->DeleteSchedulable(t);
    // The destructor is protected, so the tree drops its reference instead of deleting the
    // scheduler.
    root->Release();
  }
  Schedulable* Task() {
    tasks.push_back(domain.NewTask(root));
    return tasks.back();
  }
  RecordingDomain domain;
  OrderedScheduler* root;
  std::vector<Schedulable*> tasks;
};

// Runs `first` on the single slot, wakes the others while it holds it, then
// lets each running task finish; returns the order in which they ran.
std::vector<Schedulable*> RunOrder(OrderedScheduler::Mode mode) {
  // One slot, so only one task runs and the others must queue.
  Tree tree(1, mode);
  Schedulable* first = tree.Task();
  std::vector<Schedulable*> later = {tree.Task(), tree.Task(), tree.Task()};
  std::vector<Schedulable*> order;
  Schedulable* running = DomainWakeup(first);
  EXPECT_EQ(running, first);
  for (Schedulable* t : later) EXPECT_EQ(DomainWakeup(t), nullptr) << "queued: the slot is busy";
  // Each leave hands the slot to the queue head. With later = {t1, t2, t3}, kFifo gives first, t1,
  // t2, t3 and kLifo gives first, t3, t2, t1.
  while (running != nullptr) {
    order.push_back(running);
    SetCurrentSchedulable(running);
    running = DomainLeaveSlot(running);
  }
  // Once the queue is drained, the one slot is free again and nothing counts as runnable.
  const OrderedScheduler::Counts counts = tree.root->GetCounts();
  EXPECT_EQ(counts.active, 0);
  EXPECT_EQ(counts.runnable, 0);
  EXPECT_EQ(counts.free_slots, 1);
  std::vector<Schedulable*> expected = {first};
  if (mode == OrderedScheduler::kFifo) {
    expected.insert(expected.end(), later.begin(), later.end());
  } else {
    expected.insert(expected.end(), later.rbegin(), later.rend());
  }
  EXPECT_EQ(order, expected);
  return order;
}

TEST(OrderedSchedulerTest, FifoAndLifoOrders) {
  RunOrder(OrderedScheduler::kFifo);
  RunOrder(OrderedScheduler::kLifo);
}

TEST(OrderedSchedulerTest, QueuesWhenAllSlotsAreBusyAndAnySlotPicksItUp) {
  Tree tree(2);
  Schedulable* a = tree.Task();
  Schedulable* b = tree.Task();
  Schedulable* c = tree.Task();
  EXPECT_EQ(DomainWakeup(a), a);
  EXPECT_EQ(DomainWakeup(b), b);
  // With two slots, the first two wake-ups each get a slot of their own.
  EXPECT_NE(a->managing_slot, b->managing_slot);
  EXPECT_EQ(DomainWakeup(c), nullptr);
  EXPECT_EQ(tree.root->GetCounts().queued, 1);
  Schedulable* slot_of_b = b->managing_slot;
  SetCurrentSchedulable(b);
  // c takes over b's slot and is not given a fresh one.
  EXPECT_EQ(DomainLeaveSlot(b), c);
  EXPECT_EQ(c->managing_slot, slot_of_b);
}

TEST(OrderedSchedulerTest, YieldingTaskGoesToTheTailAlsoInLifoMode) {
  Tree tree(1, OrderedScheduler::kLifo);
  Schedulable* a = tree.Task();
  Schedulable* b = tree.Task();
  Schedulable* c = tree.Task();
  EXPECT_EQ(DomainWakeup(a), a);
  EXPECT_EQ(DomainWakeup(b), nullptr);
  EXPECT_EQ(DomainWakeup(c), nullptr);
  // a yields: c (head in LIFO) runs, a waits behind b.
  SetCurrentSchedulable(a);
  EXPECT_TRUE(DomainReschedule(/*yield=*/true, KernelTimeout::Never()));
  ASSERT_EQ(tree.domain.woken(), std::vector<Schedulable*>({c}));
  SetCurrentSchedulable(c);
  // The order after the yield is c, then b, then a, so the yielder sits at the tail even in kLifo
  // mode.
  EXPECT_EQ(DomainLeaveSlot(c), b);
  SetCurrentSchedulable(b);
  EXPECT_EQ(DomainLeaveSlot(b), a);
}

TEST(OrderedSchedulerTest, WakeupBeforeTheBlockDecrementTurnsTheBlockIntoAYield) {
  Tree tree(1);
  Schedulable* a = tree.Task();
  ASSERT_EQ(DomainWakeup(a), a);
  SetCurrentSchedulable(a);
  // Another thread's wake-up while `a` still runs is only counted.
  EXPECT_EQ(DomainWakeup(a), nullptr);
  EXPECT_EQ(a->runnable_count.load(), 1);
  // The pending count of 1 turns the block into a yield: the count drops to 0 and a keeps its
  // slot.
  EXPECT_TRUE(DomainReschedule(/*yield=*/false, KernelTimeout::Never()));
  EXPECT_TRUE(tree.domain.blocked().empty()) << "the block must not park";
  EXPECT_EQ(a->runnable_count.load(), 0);
  EXPECT_NE(a->managing_slot, nullptr);
  // With no wake-up pending the block parks and the slot goes idle.
  EXPECT_TRUE(DomainReschedule(/*yield=*/false, KernelTimeout::Never()));
  EXPECT_EQ(tree.domain.blocked(), std::vector<Schedulable*>({a}));
  EXPECT_EQ(tree.root->GetCounts().free_slots, 1);
  // The wake-up gives it the slot again.
  EXPECT_EQ(DomainWakeup(a), a);
}

TEST(OrderedSchedulerTest, BlockingRegionGivesTheSlotAwayAndWakeupsCannotRunTheTask) {
  Tree tree(1);
  Schedulable* a = tree.Task();
  Schedulable* b = tree.Task();
  ASSERT_EQ(DomainWakeup(a), a);
  EXPECT_EQ(DomainWakeup(b), nullptr);
  SetCurrentSchedulable(a);
  ASSERT_EQ(DomainLeaveSlot(a), b);
  // Giving up the slot leaves a's count below kSynchronizeBlockMinCount, and a wake-up only adds
  // to that count.
  EXPECT_LT(a->runnable_count.load(), kSynchronizeBlockMinCount);
  EXPECT_EQ(DomainWakeup(a), nullptr) << "a wake-up inside a region is only counted";
  EXPECT_LT(a->runnable_count.load(), kSynchronizeBlockMinCount);
  // Leaving the region queues `a` behind the running `b`, with its one
  // pending wake-up kept.
  EXPECT_EQ(DomainObservedWakeup(a), nullptr);
  EXPECT_EQ(a->runnable_count.load(), 1);
  SetCurrentSchedulable(b);
  // Leaving the region queued a, so b's leave hands the slot to it.
  EXPECT_EQ(DomainLeaveSlot(b), a);
}

TEST(OrderedSchedulerTest, ChildSchedulersShareTheRootSlots) {
  Tree tree(2);
  // Both children have no more slots than the root's 2. The death test below shows that a child
  // with more slots than its parent is fatal.
  auto* left = new OrderedScheduler(OrderedScheduler::kFifo, tree.root, 1);
  auto* right = new OrderedScheduler(OrderedScheduler::kLifo, tree.root, 2);
  Schedulable* l1 = tree.domain.NewTask(left);
  Schedulable* l2 = tree.domain.NewTask(left);
  Schedulable* r1 = tree.domain.NewTask(right);
  EXPECT_EQ(DomainWakeup(l1), l1);
  EXPECT_EQ(DomainWakeup(l2), nullptr) << "the left child has one slot";
  EXPECT_EQ(DomainWakeup(r1), r1);
  // Children hold no slots of their own: a running child task sits on a root slot.
  EXPECT_EQ(l1->managing_slot->scheduler, tree.root);
  SetCurrentSchedulable(r1);
  // Nothing waits under right. l2 still waits, because left's single slot is held by l1.
  EXPECT_EQ(DomainLeaveSlot(r1), nullptr);
  SetCurrentSchedulable(l1);
  EXPECT_EQ(DomainLeaveSlot(l1), l2);
  SetCurrentSchedulable(l2);
  EXPECT_EQ(DomainLeaveSlot(l2), nullptr);
  const OrderedScheduler::Counts root = tree.root->GetCounts();
  EXPECT_EQ(root.active, 0);
  EXPECT_EQ(root.free_slots, 2);
  // These tasks were made outside tree.Task(), so the test deletes them and releases the children
  // itself.
  for (Schedulable* t : {l1, l2}) left->DeleteSchedulable(t);
  right->DeleteSchedulable(r1);
  left->Release();
  right->Release();
}

// ---- Fatal checks ----

TEST(OrderedSchedulerDeathTest, FatalChecks) {
  // A second root scheduler for the same domain is fatal.
  EXPECT_DEATH(
      {
        RecordingDomain domain(1);
        new OrderedScheduler(OrderedScheduler::kFifo, &domain);
        new OrderedScheduler(OrderedScheduler::kFifo, &domain);
      },
      "domain already has a root scheduler");
  // A two-slot child under a one-slot root is fatal.
  EXPECT_DEATH(
      {
        RecordingDomain domain(1);
        auto* root = new OrderedScheduler(OrderedScheduler::kFifo, &domain);
        new OrderedScheduler(OrderedScheduler::kFifo, root, 2);
      },
      "parent->num_slots\\(\\) >= num_slots_");
  // An observed wake-up with no earlier slot leave to match it is fatal.
  EXPECT_DEATH(
      {
        Tree tree(1);
        Schedulable* a = tree.Task();
        DomainObservedWakeup(a);
      },
      "unmatched DomainObservedWakeup\\(\\)");
  // A task that never got a slot cannot reschedule.
  EXPECT_DEATH(
      {
        Tree tree(1);
        SetCurrentSchedulable(tree.Task());
        DomainReschedule(false, KernelTimeout::Never());
      },
      "Attempt to reschedule without a slot \\(inside PBR\\?\\)\\.");
  // The lock is destroyed while another thread's request never returns, so its request queue is
  // still non-empty.
  EXPECT_DEATH(
      {
        auto* lock = new CombiningLock;
        std::thread holder([lock] { lock->Run([] { for (;;) absl::SleepFor(absl::Seconds(1)); }); });
        absl::SleepFor(absl::Milliseconds(100));
        lock->~CombiningLock();
      },
      "queue not empty");
}

// ---- The combining lock ----

TEST(CombiningLockTest, ExactUnderContention) {
  // For each thread count, every worker runs kRequests requests. With 2 threads, the sum is 100000
  // × (1 + 2) = 300000, which is kRequests × threads × (threads + 1) / 2.
  constexpr int kRequests = 100000;
  for (int threads : {2, 8}) {
    CombiningLock lock;
    int64_t total = 0;
    int64_t sum = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          int64_t seen = -1;
          lock.Run([&] {
            seen = total++;
            sum += t + 1;
          });
          // seen is written inside the request, so it is at least 0 only if Run returned after the
          // request ran.
          ASSERT_GE(seen, 0) << "the request ran before Run returned";
        }
      });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(total, int64_t{threads} * kRequests);
    EXPECT_EQ(sum, int64_t{kRequests} * threads * (threads + 1) / 2);
  }
}

}  // namespace
}  // namespace base::scheduling
