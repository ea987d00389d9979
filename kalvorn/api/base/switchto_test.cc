#include "kalvorn/api/base/switchto.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/fresh_process_test_util.h"
#include "base/scheduling/kernel_timeout.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/quorix_syscalls.h"

namespace kalvorn {
namespace {

using base::scheduling::KernelTimeout;

// A kernel with SwitchTo at `minor` (1.minor) and the handle call.
FakeKernel* InstallSwitchTo(int minor) {
  auto* fake = new FakeKernel;
  fake->SetVersion(0, 0, 0);
  fake->SetVersion(1, 1, minor);
  fake->SetVersion(2, 0, 0);
  SetKernelBackendForTesting(fake);
  return fake;
}

TEST(SwitchToTest, StandardKernel) {
  EXPECT_FALSE(SwitchToVersionAtLeast16());
  EXPECT_EQ(CurrentSwitchToHandle(), -1);
  EXPECT_EQ(SwitchTo::SetSourceTarget({42}), -ENOSYS);
  EXPECT_EQ(SwitchTo::Resume(1), -ENOSYS);
  EXPECT_EQ(SwitchToWaitRaw(0, 0), -ENOSYS);
  EXPECT_EQ(SwitchToWait(KernelTimeout::Relative(absl::Seconds(1))), -ENOSYS);
}

// Every operation passes (operation, target, flags, time-out, 0, 8).
TEST(SwitchToTest, OperationsPassTheirArgumentsInOrder) {
  EXPECT_PASSES_IN_FRESH_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    EXPECT_EQ(SwitchTo::SetSourceTarget({0x1234}), 0);
    EXPECT_EQ(fake->LastArguments(1), (std::array<long, 6>{0, 0x1234, 0, 0, 0, 8}));
    const int64_t handle = CurrentSwitchToHandle();
    ASSERT_GT(handle, 0);
    EXPECT_EQ(SwitchTo::Resume(handle), 0);
    EXPECT_EQ(fake->LastArguments(1), (std::array<long, 6>{3, handle, 0, 0, 0, 8}));
    EXPECT_EQ(SwitchTo::Wait(0, 0), 0);  // consumes the resume
    EXPECT_EQ(fake->LastArguments(1), (std::array<long, 6>{1, 0, 0, 0, 0, 8}));
    EXPECT_EQ(fake->PendingResumes(handle), 0);
  });
}

// From 1.6 the deadline goes as absolute nanoseconds (flag 4), and a wait
// reissued after an interruption keeps its argument.
TEST(SwitchToTest, AbsoluteDeadlineKeepsItsArgumentAcrossInterruptions) {
  EXPECT_PASSES_IN_FRESH_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    ASSERT_TRUE(SwitchToVersionAtLeast16());
    fake->SetInterruptEvery(absl::Milliseconds(5));
    const absl::Time start = absl::Now();
    const KernelTimeout deadline = KernelTimeout::Relative(absl::Milliseconds(40));
    EXPECT_EQ(SwitchToWait(deadline), -ETIMEDOUT);
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(39));
    const std::vector<FakeKernel::WaitRecord> waits = fake->Waits();
    ASSERT_GE(waits.size(), 2u);
    for (const FakeKernel::WaitRecord& wait : waits) {
      EXPECT_EQ(wait.flags, kSwitchToAbsoluteNanos);
      EXPECT_EQ(wait.absolute_nanos, waits[0].absolute_nanos);
    }
    EXPECT_EQ(waits.back().result, -ETIMEDOUT);

    // No deadline: flag 4 with time-out 0.
    fake->SetInterruptEvery(absl::InfiniteDuration());
    EXPECT_EQ(SwitchTo::Resume(CurrentSwitchToHandle()), 0);
    EXPECT_EQ(SwitchToWait(KernelTimeout::Never()), 0);
    EXPECT_EQ(fake->LastArguments(1), (std::array<long, 6>{1, 0, 4, 0, 0, 8}));
  });
}

// Before 1.6 the deadline goes as a relative timespec. A wait interrupted by
// a periodic signal asks each time for what is left, so it ends at its
// deadline instead of starting the whole span again.
TEST(SwitchToTest, RelativeDeadlineShrinksAcrossInterruptions) {
  EXPECT_PASSES_IN_FRESH_PROCESS({
    FakeKernel* fake = InstallSwitchTo(4);
    ASSERT_FALSE(SwitchToVersionAtLeast16());
    fake->SetInterruptEvery(absl::Milliseconds(5));
    const absl::Time start = absl::Now();
    EXPECT_EQ(SwitchToWait(KernelTimeout::Relative(absl::Milliseconds(60))), -ETIMEDOUT);
    const absl::Duration waited = absl::Now() - start;
    EXPECT_GE(waited, absl::Milliseconds(59));
    EXPECT_LT(waited, absl::Seconds(5));
    const std::vector<FakeKernel::WaitRecord> waits = fake->Waits();
    ASSERT_GE(waits.size(), 3u);
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_EQ(waits[i].flags, 0);
      EXPECT_TRUE(waits[i].has_timeout);
      EXPECT_LE(waits[i].relative, absl::Milliseconds(60));
      if (i > 0) EXPECT_LT(waits[i].relative, waits[i - 1].relative);
    }
  });
}

// Each thread has its own handle; a forked child's threads get new ones.
TEST(SwitchToTest, HandlesArePerThreadAndPerProcess) {
  EXPECT_PASSES_IN_FRESH_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    const int64_t mine = CurrentSwitchToHandle();
    ASSERT_GT(mine, 0);
    EXPECT_EQ(CurrentSwitchToHandle(), mine);
    EXPECT_EQ(fake->CallCount(2), 1);  // cached
    int64_t other = 0;
    std::thread([&] { other = CurrentSwitchToHandle(); }).join();
    EXPECT_GT(other, 0);
    EXPECT_NE(other, mine);

    const pid_t child = fork();
    if (child == 0) {
      const int64_t in_child = CurrentSwitchToHandle();
      _exit(in_child > 0 && in_child != mine && in_child != other ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  });
}

}  // namespace
}  // namespace kalvorn
