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

// In a child: the test process itself never fixes the probe.
TEST(SwitchToTest, StandardKernel) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    EXPECT_FALSE(SwitchToVersionAtLeast16());
    EXPECT_EQ(CurrentSwitchToHandle(), -1);
    EXPECT_EQ(SwitchTo::SetSourceTarget({42}), -ENOSYS);
    EXPECT_EQ(SwitchTo::Resume(1), -ENOSYS);
    EXPECT_EQ(SwitchToWaitRaw(0, 0), -ENOSYS);
    EXPECT_EQ(SwitchToWait(KernelTimeout::Relative(absl::Seconds(1))), -ENOSYS);
  });
}

// Every operation passes (operation, target, flags, time-out, 0, 8).
TEST(SwitchToTest, OperationsPassTheirArgumentsInOrder) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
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

// A 100 ms wait while every wait is interrupted after 2 ms (as under a
// periodic signal, for at most 3 s, so that a wait that would never end
// fails instead of hanging): it ends at its deadline. Returns the waits the
// kernel saw.
std::vector<FakeKernel::WaitRecord> WaitUnderInterruptions(FakeKernel* fake) {
  fake->SetInterruptEvery(absl::Milliseconds(2), absl::Seconds(3));
  const absl::Time start = absl::Now();
  EXPECT_EQ(SwitchToWait(KernelTimeout::Relative(absl::Milliseconds(100))), -ETIMEDOUT);
  const absl::Duration waited = absl::Now() - start;
  fake->SetInterruptEvery(absl::InfiniteDuration());
  EXPECT_GE(waited, absl::Milliseconds(99));
  EXPECT_LT(waited, absl::Seconds(2));
  const std::vector<FakeKernel::WaitRecord> waits = fake->Waits();
  EXPECT_GE(waits.size(), 2u);
  if (!waits.empty()) {
    EXPECT_EQ(waits.back().result, -ETIMEDOUT);
  }
  return waits;
}

// From 1.6 the deadline goes as absolute nanoseconds (flag 4), and a wait
// reissued after an interruption keeps its argument.
TEST(SwitchToTest, AbsoluteDeadlineKeepsItsArgumentAcrossInterruptions) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    ASSERT_TRUE(SwitchToVersionAtLeast16());
    const std::vector<FakeKernel::WaitRecord> waits = WaitUnderInterruptions(fake);
    for (const FakeKernel::WaitRecord& wait : waits) {
      EXPECT_EQ(wait.flags, kSwitchToAbsoluteNanos);
      EXPECT_EQ(wait.absolute_nanos, waits[0].absolute_nanos);
    }

    // No deadline: flag 4 with time-out 0.
    EXPECT_EQ(SwitchTo::Resume(CurrentSwitchToHandle()), 0);
    EXPECT_EQ(SwitchToWait(KernelTimeout::Never()), 0);
    EXPECT_EQ(fake->LastArguments(1), (std::array<long, 6>{1, 0, 4, 0, 0, 8}));
  });
}

// Before 1.6 the deadline goes as a relative timespec. A wait interrupted
// over and over asks each time for what is left, so it ends at its deadline
// instead of starting the whole span again.
TEST(SwitchToTest, RelativeDeadlineShrinksAcrossInterruptions) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(4);
    ASSERT_FALSE(SwitchToVersionAtLeast16());
    const std::vector<FakeKernel::WaitRecord> waits = WaitUnderInterruptions(fake);
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_EQ(waits[i].flags, 0);
      EXPECT_TRUE(waits[i].has_timeout);
      EXPECT_LE(waits[i].relative, absl::Milliseconds(100));
      if (i > 0) {
        EXPECT_LT(waits[i].relative, waits[i - 1].relative);
      }
    }
  });
}

// Each thread has its own handle; a forked child's threads get new ones.
TEST(SwitchToTest, HandlesArePerThreadAndPerProcess) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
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
