// The per-thread semaphore on a production kernel's SwitchTo, played by the
// fake kernel. The kernel is probed once per process: each scenario runs in
// a child process, and this binary's own process never probes (no other
// tests here).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/fresh_process_test_util.h"
#include "base/per_thread_sem.h"
#include "base/scheduling/thread_state.h"
#include "base/synch_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "kalvorn/api/base/switchto.h"

namespace base {
namespace {

using absl::base_internal::ThreadIdentity;
using absl::synchronization_internal::KernelTimeout;
using kalvorn::FakeKernel;

using synch_testing::Post;
using synch_testing::Self;
using synch_testing::Wait;

int32_t Word(ThreadIdentity* identity) {
  return scheduling::internal::WaiterStorageOf(identity)->semaphore.load();
}

// SwitchTo at 1.`minor` with the handle call; the semaphore then uses it.
FakeKernel* InstallSwitchTo(int minor) {
  auto* fake = new FakeKernel;
  fake->SetVersion(0, 0, 0);
  fake->SetVersion(1, 1, minor);
  fake->SetVersion(2, 0, 0);
  kalvorn::SetKernelBackendForTesting(fake);
  return fake;
}

TEST(SwitchToSemaphoreTest, PendingPostsNeedNoKernelCall) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    ASSERT_TRUE(PerThreadSemUsesSwitchTo());
    EXPECT_TRUE(kalvorn::SwitchToVersionAtLeast16());
    ThreadIdentity* self = Self();
    Post(self);  // before the wait
    EXPECT_TRUE(Wait(KernelTimeout::Never()));
    Post(self);
    Post(self);
    EXPECT_TRUE(Wait(KernelTimeout::Never()));
    EXPECT_TRUE(Wait(KernelTimeout::Never()));
    EXPECT_EQ(Word(self), 0);
    EXPECT_EQ(fake->ResumeCount(), 0);
    EXPECT_TRUE(fake->Waits().empty());
  });
}

TEST(SwitchToSemaphoreTest, PostResumesABlockedWaiter) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    std::atomic<ThreadIdentity*> identity{nullptr};
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
      identity.store(Self());
      woken.store(Wait(KernelTimeout::Never()));
    });
    while (identity.load() == nullptr || Word(identity.load()) != -1) {
      absl::SleepFor(absl::Milliseconds(1));
    }
    // Marked idle once it decided to block (just after the word went to -1).
    const absl::Time give_up = absl::Now() + absl::Seconds(10);
    while (!identity.load()->is_idle.load() && absl::Now() < give_up) {
      absl::SleepFor(absl::Milliseconds(1));
    }
    EXPECT_TRUE(identity.load()->is_idle.load());
    EXPECT_FALSE(woken.load());
    Post(identity.load());
    waiter.join();
    EXPECT_TRUE(woken.load());
    EXPECT_EQ(Word(identity.load()), 0);
    EXPECT_EQ(fake->ResumeCount(), 1);
    EXPECT_FALSE(identity.load()->is_idle.load());
  });
}

// A wait that times out while a post comes in: the post's resume is taken,
// so it cannot wake a later wait, and the wait counts as woken.
TEST(SwitchToSemaphoreTest, TimeOutRacingAPostTakesTheResume) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    ThreadIdentity* self = Self();
    // No race: timed out, the word back at 0.
    EXPECT_FALSE(Wait(KernelTimeout(absl::Now() + absl::Milliseconds(10))));
    EXPECT_EQ(Word(self), 0);

    fake->SetBeforeTimeout([self] { Post(self); });
    EXPECT_TRUE(Wait(KernelTimeout(absl::Now() + absl::Milliseconds(10))));
    fake->SetBeforeTimeout(nullptr);
    EXPECT_EQ(Word(self), 0);
    EXPECT_EQ(fake->ResumeCount(), 1);
    EXPECT_EQ(fake->PendingResumes(kalvorn::CurrentSwitchToHandle()), 0);
    // The next wait finds nothing pending.
    EXPECT_FALSE(Wait(KernelTimeout(absl::Now() + absl::Milliseconds(10))));
  });
}

// In a forked child the waiter's handle is fetched anew: a post in the child
// must resume the child's thread, not the parent's.
TEST(SwitchToSemaphoreTest, ForkedChildWaitsOnItsOwnHandle) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    InstallSwitchTo(6);
    ThreadIdentity* self = Self();
    Post(self);
    EXPECT_TRUE(Wait(KernelTimeout::Never()));
    // Block once, so that the parent's handle is in use. The poster is
    // joined before the fork: a thread still inside the fake kernel's lock
    // at fork time would leave the child a lock that nobody releases.
    std::thread poster([self] {
      absl::SleepFor(absl::Milliseconds(20));
      Post(self);
    });
    EXPECT_TRUE(Wait(KernelTimeout::Never()));
    poster.join();

    const pid_t child = fork();
    if (child == 0) {
      alarm(10);  // a child that is never resumed ends here
      std::thread child_poster([self] {
        while (Word(self) != -1) absl::SleepFor(absl::Milliseconds(1));
        Post(self);
      });
      const bool woken = Wait(KernelTimeout::Never());
      child_poster.join();
      _exit(woken ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  });
}

// Before SwitchTo 1.6 a timed wait passes a relative timespec; interrupted
// every 2 ms, it still ends at its deadline. (The interruptions stop after 3
// seconds, so that a wait that would never end fails the test instead.)
TEST(SwitchToSemaphoreTest, InterruptedRelativeWaitEndsAtItsDeadline) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(4);
    ASSERT_TRUE(PerThreadSemUsesSwitchTo());
    EXPECT_FALSE(kalvorn::SwitchToVersionAtLeast16());
    fake->SetInterruptEvery(absl::Milliseconds(2), absl::Seconds(3));
    const absl::Time start = absl::Now();
    EXPECT_FALSE(Wait(KernelTimeout(start + absl::Milliseconds(100))));
    const absl::Duration waited = absl::Now() - start;
    EXPECT_GE(waited, absl::Milliseconds(99));
    EXPECT_LT(waited, absl::Seconds(2));
    EXPECT_GE(fake->Waits().size(), 2u);
    EXPECT_EQ(Word(Self()), 0);
  });
}

TEST(SwitchToSemaphoreTest, DisabledExtendedCallsLeaveTheSemaphoreOnFutexes) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    setenv("KALVORN_API_QUORIX_SYSCALLS_DISABLE", "1", 1);
    FakeKernel* fake = InstallSwitchTo(6);
    EXPECT_FALSE(PerThreadSemUsesSwitchTo());
    absl::Mutex mu;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 2000; ++j) {
          absl::MutexLock lock(&mu);
          ++counter;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(fake->CallCount(1), 0);
  });
  EXPECT_PASSES_IN_CHILD_PROCESS({
    // SwitchTo disabled alone by the requirement list.
    setenv("KALVORN_API_QUORIX_SYSCALLS_REQUIRE_VERSION", "1,-1,0", 1);
    InstallSwitchTo(6);
    EXPECT_FALSE(PerThreadSemUsesSwitchTo());
  });
}

TEST(SwitchToSemaphoreDeathTest, FailedResumeIsFatal) {
  EXPECT_DIES_IN_CHILD_PROCESS(
      {
        InstallSwitchTo(6);
        ThreadIdentity* self = Self();
        // A waiter that went to sleep with a handle the kernel does not know.
        scheduling::internal::WaiterStorageOf(self)->waiter_handle.store(999999);
        scheduling::internal::WaiterStorageOf(self)->semaphore.store(-1);
        Post(self);
      },
      testing::HasSubstr("SwitchTo::Resume failed with error: 3"));
}

}  // namespace
}  // namespace base
