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

// The switch, the offload and the group switch pass (operation, target,
// flags, time-out, 0, 8): flag 4 with absolute nanoseconds from 1.6, flag 8
// and no time-out for the offload, an absolute timespec for the group
// switch.
TEST(SwitchToTest, SwitchesPassTheirArgumentsInOrder) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    const int64_t self = CurrentSwitchToHandle();
    // Switching to oneself resumes, then consumes that resume at once.
    EXPECT_EQ(SwitchToTarget(self, KernelTimeout::Never()), 0);
    EXPECT_EQ(fake->LastArguments(1), (std::array<long, 6>{2, self, 4, 0, 0, 8}));
    const KernelTimeout in_1s = KernelTimeout::Relative(absl::Seconds(1));
    const int64_t before = absl::GetCurrentTimeNanos();
    EXPECT_EQ(SwitchToTarget(self, in_1s), 0);
    const std::array<long, 6> timed = fake->LastArguments(1);
    EXPECT_EQ(timed[0], 2);
    EXPECT_EQ(timed[2], 4);
    EXPECT_GE(timed[3], before + absl::ToInt64Nanoseconds(absl::Milliseconds(900)));
    EXPECT_LE(timed[3], absl::GetCurrentTimeNanos() + absl::ToInt64Nanoseconds(absl::Seconds(1)));

    EXPECT_EQ(SwitchToOffload(self), -ETIMEDOUT);
    EXPECT_EQ(fake->LastArguments(1), (std::array<long, 6>{2, self, 8, 0, 0, 8}));
    EXPECT_EQ(SwitchToWaitRaw(0, 0), 0);  // the offload's resume of ourselves

    EXPECT_EQ(SwitchToGroupMember(self, KernelTimeout::Never()), 0);
    EXPECT_EQ(fake->LastArguments(1), (std::array<long, 6>{6, self, 0, 0, 0, 8}));
    EXPECT_EQ(SwitchToGroupMember(self, in_1s), 0);
    const std::vector<FakeKernel::CallRecord> groups = fake->SwitchToCalls(SwitchTo::kGroupSwitch);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_NE(groups[1].args[3], 0);  // the address of a timespec
    EXPECT_EQ(groups[1].args[2], 0);
  });
}

// Before 1.6 the switch passes a relative timespec with flags 0; with or
// without a version, no deadline is time-out 0.
TEST(SwitchToTest, SwitchBefore16PassesARelativeTimespec) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(4);
    const int64_t self = CurrentSwitchToHandle();
    EXPECT_EQ(SwitchToTarget(self, KernelTimeout::Never()), 0);
    EXPECT_EQ(fake->LastArguments(1), (std::array<long, 6>{2, self, 0, 0, 0, 8}));
    // Nobody resumes: it ends at its deadline, after a relative wait.
    std::thread([&] {
      const int64_t other = CurrentSwitchToHandle();
      EXPECT_EQ(SwitchToTarget(self, KernelTimeout::Relative(absl::Milliseconds(20))), -ETIMEDOUT);
      const std::array<long, 6> args = fake->LastArguments(1);
      EXPECT_EQ(args[2], 0);
      EXPECT_NE(args[3], 0);
      EXPECT_NE(other, self);
    }).join();
    const std::vector<FakeKernel::WaitRecord> waits = fake->Waits();
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back().flags, 0);
    EXPECT_TRUE(waits.back().has_timeout);
    EXPECT_LE(waits.back().relative, absl::Milliseconds(20));
    EXPECT_GT(waits.back().relative, absl::ZeroDuration());
    EXPECT_EQ(waits.back().result, -ETIMEDOUT);
    EXPECT_EQ(SwitchToWaitRaw(0, 0), 0);  // the other thread's resume of us
  });
}

// An interrupted switch has resumed its target: the caller goes on as a
// wait with the same flags and time-out (from 1.6), not with a second
// switch. An interrupted group switch goes on with a flags-0 wait on the
// same timespec, which the fake reads as absolute.
TEST(SwitchToTest, InterruptedSwitchesGoOnAsWaits) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    const int64_t self = CurrentSwitchToHandle();
    fake->InjectInterrupts(1, SwitchTo::kSwitchToTarget, 1);
    fake->InjectInterrupts(1, SwitchTo::kWait, 2);
    const KernelTimeout deadline = KernelTimeout::Relative(absl::Seconds(30));
    EXPECT_EQ(SwitchToTarget(self, deadline), 0);
    std::vector<FakeKernel::CallRecord> calls;
    for (const FakeKernel::CallRecord& c : fake->Calls()) {
      if (c.call == 1) calls.push_back(c);
    }
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args[0], SwitchTo::kSwitchToTarget);
    EXPECT_EQ(calls[0].result, -EINTR);
    for (int i = 1; i < 4; ++i) {
      EXPECT_EQ(calls[i].args[0], SwitchTo::kWait);
      EXPECT_EQ(calls[i].args[2], kSwitchToAbsoluteNanos);
      EXPECT_EQ(calls[i].args[3], calls[0].args[3]);
    }
    EXPECT_EQ(calls[3].result, 0);  // the switch's resume of ourselves

    // The group switch: interrupted, then a wait that times out at the
    // switch's absolute deadline.
    fake->InjectInterrupts(1, SwitchTo::kGroupSwitch, 1);
    std::thread([&] {
      const absl::Time start = absl::Now();
      EXPECT_EQ(SwitchToGroupMember(self, KernelTimeout::Relative(absl::Milliseconds(30))),
                -ETIMEDOUT);
      EXPECT_GE(absl::Now() - start, absl::Milliseconds(29));
    }).join();
    const std::vector<FakeKernel::CallRecord> group = fake->SwitchToCalls(SwitchTo::kGroupSwitch);
    const std::vector<FakeKernel::CallRecord> waits = fake->SwitchToCalls(SwitchTo::kWait);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(group[0].result, -EINTR);
    EXPECT_EQ(waits.back().args[2], 0);
    EXPECT_EQ(waits.back().args[3], group[0].args[3]);
    EXPECT_EQ(waits.back().result, -ETIMEDOUT);
    EXPECT_EQ(SwitchToWaitRaw(0, 0), 0);  // the group switch resumed us
  });
}

// The offload's result is returned as it is; a SwitchTo that went away
// answers -ENOSYS.
TEST(SwitchToTest, OffloadReturnsTheKernelResult) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallSwitchTo(6);
    const int64_t self = CurrentSwitchToHandle();
    for (long result : std::vector<long>{-ETIMEDOUT, -EINTR, 0, -EINVAL}) {
      fake->SetOffloadResult(result);
      EXPECT_EQ(SwitchToOffload(self), result);
      EXPECT_EQ(SwitchToWaitRaw(0, 0), 0);
    }
    fake->SetSwitchToUnavailable(true);
    EXPECT_EQ(SwitchToOffload(self), -ENOSYS);
    EXPECT_EQ(SwitchTo::Resume(self), -ENOSYS);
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
