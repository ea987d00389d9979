// The blocking hooks as the mutex library reaches them, on this machine's
// standard kernel (plain futexes), and under a recording scheduling domain.
#include "base/synch_hooks.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/spinlock_wait.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/per_thread_sem.h"
#include "base/scheduling/recording_downcalls.h"
#include "base/scheduling/thread_state.h"
#include "base/sleep.h"
#include "base/synch_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/switchto.h"

namespace base {
namespace {

using absl::base_internal::ThreadIdentity;
using absl::synchronization_internal::KernelTimeout;
using scheduling::RecordingDowncalls;

using synch_testing::BlockedInFutex;
using synch_testing::Post;
using synch_testing::Self;
using synch_testing::Wait;

// A time-out that has already passed: the wait only takes a pending post.
KernelTimeout Expired() { return KernelTimeout(absl::Now() - absl::Seconds(1)); }

// The hooks are defined in the test executable itself, and the shared absl
// libraries' calls land there.
TEST(SynchHooksTest, HooksAreTheExecutablesOwn) {
  Dl_info hook_info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)),
                   &hook_info),
            0);
  Dl_info main_info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Self), &main_info), 0);
  EXPECT_EQ(hook_info.dli_fbase, main_info.dli_fbase) << hook_info.dli_fname;
}

TEST(SynchHooksTest, ContendedLocksBlockThroughTheHooks) {
  SetSynchHookCountingForTesting(true);
  const SynchHookCounts before = GetSynchHookCountsForTesting();

  synch_testing::ContendEveryLock();
  absl::SleepFor(absl::Milliseconds(1));

  const SynchHookCounts after = GetSynchHookCountsForTesting();
  SetSynchHookCountingForTesting(false);
  EXPECT_GT(after.wait, before.wait);
  EXPECT_GT(after.post, before.post);
  EXPECT_GT(after.sleep, before.sleep);
  EXPECT_GT(after.spin_delay, before.spin_delay);
  EXPECT_GT(after.spin_wake, before.spin_wake);
}

// On a standard kernel: no extended call, so the semaphore uses futexes.
TEST(SynchHooksTest, StandardKernelUsesFutexes) {
  EXPECT_FALSE(PerThreadSemUsesSwitchTo());
  EXPECT_EQ(kalvorn::CurrentSwitchToHandle(), -1);
  EXPECT_EQ(kalvorn::SwitchTo::SetSourceTarget({1}), -ENOSYS);
}

// The futex path: a post before the wait is taken at once, posts add up,
// and a wait with nothing pending times out.
TEST(PerThreadSemTest, PendingPostsAreTakenWithoutBlocking) {
  ThreadIdentity* self = Self();
  Post(self);
  EXPECT_TRUE(Wait(Expired()));
  Post(self);
  Post(self);
  EXPECT_TRUE(Wait(Expired()));
  EXPECT_TRUE(Wait(Expired()));
  EXPECT_FALSE(Wait(Expired()));
  const absl::Time start = absl::Now();
  EXPECT_FALSE(Wait(KernelTimeout(absl::Now() + absl::Milliseconds(30))));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(29));
  // The word is back at 0.
  EXPECT_EQ(scheduling::internal::WaiterStorageOf(self)->semaphore.load(), 0);
}

TEST(PerThreadSemTest, PostWakesABlockedWaiterAndErrnoSurvives) {
  std::atomic<ThreadIdentity*> waiter_identity{nullptr};
  std::atomic<int> blocked{0};
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    absl::synchronization_internal::PerThreadSem::SetThreadBlockedCounter(&blocked);
    waiter_identity.store(Self());
    errno = ERANGE;
    woken.store(Wait(KernelTimeout::Never()));
    EXPECT_EQ(errno, ERANGE);
    ThreadIdentity* self = Self();
    EXPECT_EQ(self->wait_start.load(), 0);
    EXPECT_FALSE(self->is_idle.load());
  });
  while (blocked.load() == 0) absl::SleepFor(absl::Milliseconds(1));
  ThreadIdentity* identity = waiter_identity.load();
  EXPECT_NE(identity->wait_start.load(), 0);  // never 0 while waiting
  EXPECT_FALSE(woken.load());
  Post(identity);
  waiter.join();
  EXPECT_TRUE(woken.load());
  EXPECT_EQ(blocked.load(), 0);
}

TEST(SpinLockWaitTest, WakeReachesOneOrEveryWaiter) {
  std::atomic<uint32_t> word{0};
  std::atomic<int> returned{0};
  constexpr int kWaiters = 4;
  std::atomic<pid_t> tids[kWaiters] = {};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i].store(static_cast<pid_t>(syscall(SYS_gettid)));
      // Wait until the word changes, as the spin lock's loop does.
      while (word.load() == 0) {
        ABSL_INTERNAL_C_SYMBOL(AbslInternalSpinLockDelay)(
            &word, 0, 1, absl::base_internal::SCHEDULE_KERNEL_ONLY);
      }
      returned.fetch_add(1);
    });
  }
  for (int i = 0; i < kWaiters; ++i) {
    while (tids[i].load() == 0 || !BlockedInFutex(tids[i].load())) {
      absl::SleepFor(absl::Milliseconds(1));
    }
  }
  EXPECT_EQ(returned.load(), 0);
  // The word changes and one waiter is woken: only that one returns, the
  // others still sleep on the word.
  word.store(1);
  ABSL_INTERNAL_C_SYMBOL(AbslInternalSpinLockWake)(&word, false);
  while (returned.load() == 0) absl::SleepFor(absl::Milliseconds(1));
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(returned.load(), 1);
  ABSL_INTERNAL_C_SYMBOL(AbslInternalSpinLockWake)(&word, true);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(returned.load(), kWaiters);
}

// A thread under a scheduling domain: the hooks go to the domain.
class ManagedThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    scheduling::SetDowncalls(&domain_);
    state_ = scheduling::GetOrCreateCurrentThreadState();
    scheduling::SetCurrentSchedulable(domain_.self());
  }
  void TearDown() override {
    scheduling::SetCurrentSchedulable(nullptr);
    scheduling::SetDowncalls(nullptr);
  }

  RecordingDowncalls domain_;
  scheduling::ThreadState* state_ = nullptr;
};

TEST_F(ManagedThreadTest, SleepsFromFiveMicrosecondsAreReported) {
  struct Case {
    absl::Duration d;
    bool reported;
  };
  const Case cases[] = {
      {absl::ZeroDuration(), false},         {absl::Seconds(-1), false},
      {absl::Nanoseconds(1), false},         {absl::Microseconds(4), false},
      {absl::Nanoseconds(4999), false},      {absl::Microseconds(5), true},
      {absl::Milliseconds(2), true},
  };
  for (const Case& c : cases) {
    const int before = domain_.start_pbr.load();
    errno = EDOM;
    ::SleepFor(c.d);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(domain_.start_pbr.load() - before, c.reported ? 1 : 0) << c.d;
    EXPECT_EQ(domain_.end_pbr.load(), domain_.start_pbr.load());
  }
  EXPECT_EQ(state_->blocking_region_depth, 0);
}

TEST_F(ManagedThreadTest, WaitReschedulesAndPostWakesTheSchedulable) {
  domain_.reschedule_result.store(false);
  const absl::Time deadline = absl::Now() + absl::Seconds(7);
  EXPECT_FALSE(Wait(KernelTimeout(deadline)));
  EXPECT_EQ(domain_.blocks.load(), 1);
  EXPECT_EQ(scheduling::KernelTimeout::At(deadline).raw(), domain_.last_deadline_raw.load());
  domain_.reschedule_result.store(true);
  EXPECT_TRUE(Wait(KernelTimeout::Never()));
  EXPECT_EQ(domain_.last_deadline_raw.load(), scheduling::KernelTimeout::Never().raw());

  // A post from another thread goes to the domain's wake-up.
  ThreadIdentity* self = Self();
  std::thread([self] { Post(self); }).join();
  EXPECT_EQ(domain_.wakeups.load(), 1);
  EXPECT_EQ(domain_.last_woken.load(), domain_.self());

  // Once the domain lets the thread go, posts go to its semaphore again.
  scheduling::SetCurrentSchedulable(nullptr);
  std::thread([self] { Post(self); }).join();
  EXPECT_EQ(domain_.wakeups.load(), 1);
  EXPECT_TRUE(Wait(Expired()));
}

TEST_F(ManagedThreadTest, YieldGoesToTheDomainUnlessReschedulingIsDisabled) {
  ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)();
  EXPECT_EQ(domain_.yields.load(), 1);
  state_->rescheduling_disabled_depth = 1;
  ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)();
  EXPECT_EQ(domain_.yields.load(), 1);
  state_->rescheduling_disabled_depth = 0;
}

TEST_F(ManagedThreadTest, SpinLockDelayReportsOnlyCooperativeWaits) {
  std::atomic<uint32_t> word{7};
  // The word no longer holds the value seen: the futex wait returns at once.
  ABSL_INTERNAL_C_SYMBOL(AbslInternalSpinLockDelay)(
      &word, 3, 1, absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL);
  EXPECT_EQ(domain_.start_pbr.load(), 1);
  EXPECT_EQ(domain_.end_pbr.load(), 1);
  ABSL_INTERNAL_C_SYMBOL(AbslInternalSpinLockDelay)(&word, 3, 1,
                                                    absl::base_internal::SCHEDULE_KERNEL_ONLY);
  EXPECT_EQ(domain_.start_pbr.load(), 1);
  EXPECT_EQ(state_->rescheduling_disabled_depth, 0);
}

}  // namespace
}  // namespace base
