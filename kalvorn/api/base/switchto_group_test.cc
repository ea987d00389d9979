// Switch-to groups: the probes by kernel version, and each operation's
// arguments, retries and results against the fake kernel's record. The
// kernel is probed once per process: each scenario runs in a child.
#include "kalvorn/api/base/switchto_group.h"

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/fresh_process_test_util.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "kalvorn/api/base/switchto.h"

namespace kalvorn {
namespace {

struct Version {
  int call, major, minor;
};

FakeKernel* Install(const std::vector<Version>& versions) {
  auto* fake = new FakeKernel;
  fake->SetVersion(0, 0, 0);
  for (const Version& v : versions) fake->SetVersion(v.call, v.major, v.minor);
  SetKernelBackendForTesting(fake);
  return fake;
}

// SwitchTo 1.6, its handle call, and the group calls of both interfaces.
FakeKernel* InstallGroups() {
  auto* fake = new FakeKernel;
  fake->SetVersion(0, 0, 0);
  fake->SetVersion(1, 1, 6);
  fake->SetVersion(2, 0, 0);
  fake->SetSwitchToGroupCalls(2);
  SetKernelBackendForTesting(fake);
  return fake;
}

std::vector<FakeKernel::CallRecord> CallsOf(FakeKernel* fake, int call) {
  std::vector<FakeKernel::CallRecord> out;
  for (const FakeKernel::CallRecord& c : fake->Calls()) {
    if (c.call == call) out.push_back(c);
  }
  return out;
}

TEST(SwgApiLevelTest, FollowsTheVersionTable) {
  struct Case {
    std::vector<Version> versions;
    int level;
  };
  const Case cases[] = {
      {{}, 0},
      {{{10, 1, 9}}, 0},
      {{{10, 2, 0}}, 1},
      {{{10, 2, 0}, {27, 0, 1}, {28, 0, 1}, {29, 0, 0}}, 1},  // level 2 needs 2.1
      {{{10, 2, 1}}, 1},
      {{{10, 2, 1}, {27, 0, 1}, {28, 0, 1}}, 1},  // call 29 missing
      {{{10, 2, 1}, {27, 0, 0}, {28, 0, 1}, {29, 0, 0}}, 1},
      {{{10, 2, 1}, {27, 0, 1}, {28, 0, 1}, {29, 0, 0}}, 2},
      {{{10, 2, 7}, {27, 0, 3}, {28, 0, 2}, {29, 0, 5}}, 2},
      {{{10, 3, 0}, {27, 0, 1}, {28, 0, 1}, {29, 0, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_PASSES_IN_CHILD_PROCESS({
      Install(c.versions);
      EXPECT_EQ(SwgApiLevel(), c.level);
    });
  }
}

TEST(SwitchToGroupTest, StandardKernel) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    EXPECT_EQ(SwgApiLevel(), 0);
    EXPECT_EQ(SwitchToGroup::Create(), nullptr);
    EXPECT_EQ(SwitchToGroup::CreateV2(), nullptr);
  });
}

// On this machine's kernel every group call answers -ENOSYS.
TEST(SwitchToGroupDeathTest, AddAndLeaveFailuresAreFatal) {
  EXPECT_DIES_IN_CHILD_PROCESS(SwitchToGroup::Leave(), "swg_leave: -38");
  EXPECT_DIES_IN_CHILD_PROCESS(SwitchToGroup::AdoptForTesting(3)->Add(), "swg_add: -38");
  EXPECT_DIES_IN_CHILD_PROCESS(
      {
        InstallGroups();
        std::unique_ptr<SwitchToGroup> group = SwitchToGroup::Create();
        if (group == nullptr) abort();
        // The group call goes away after the probes.
        static_cast<FakeKernel*>(GetKernelBackend())->SetGroupCallResult(7, -ENOSYS);
        group->Add();
      },
      "swg_add: -38");
}

TEST(SwitchToGroupDeathTest, DeletingWithoutASuccessfulDestroyIsFatal) {
  const char* const kFatal =
      "Check state_.load\\(\\) == kDestroyed failed: Destroy\\(\\) must be called first";
  EXPECT_DIES_IN_CHILD_PROCESS(
      {
        std::unique_ptr<SwitchToGroup> group = SwitchToGroup::AdoptForTesting(3);
        EXPECT_FALSE(group->Destroy());
        group.reset();
      },
      kFatal);
  EXPECT_DIES_IN_CHILD_PROCESS(
      {
        FakeKernel* fake = InstallGroups();
        std::unique_ptr<SwitchToGroup> group = SwitchToGroup::Create();
        if (group == nullptr) abort();
        fake->SetGroupCallResult(15, -EBUSY);
        EXPECT_FALSE(group->Destroy());
        EXPECT_EQ(group->state(), SwitchToGroup::kLive);
        group.reset();
      },
      kFatal);
}

// Each operation with its call number and arguments, in order.
TEST(SwitchToGroupTest, OperationsPassTheirArgumentsInOrder) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallGroups();
    EXPECT_EQ(SwgApiLevel(), 2);
    std::unique_ptr<SwitchToGroup> group = SwitchToGroup::Create();
    ASSERT_NE(group, nullptr);
    const int fd = group->fd();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(CallsOf(fake, 6).size(), 1u);
    std::unique_ptr<SwitchToGroup> v2 = SwitchToGroup::CreateV2();
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(fake->LastArguments(27)[0], 3);

    group->Add();
    EXPECT_EQ(fake->LastArguments(7)[0], fd);
    EXPECT_EQ(fake->CallCount(2), 1);  // the handle is made first
    EXPECT_EQ(fake->GroupMembers(), 1);
    SwitchToGroup::Leave();
    EXPECT_EQ(fake->GroupMembers(), 0);

    const uint64_t member = fake->SelfHandle();
    ASSERT_EQ(SwitchTo::SetSourceTarget({0x77}), 0);
    EXPECT_EQ(group->RequeueWaiter(member), 0);
    EXPECT_EQ(fake->LastArguments(12), (std::array<long, 6>{fd, static_cast<long>(member), 0, 0, 0, 0}));
    // The requeued member is reported to a designate by its cookie.
    EXPECT_EQ(group->WaitForMember(), 0x77);
    EXPECT_EQ(group->Requeue(member, 5), 0);
    EXPECT_EQ(fake->LastArguments(14), (std::array<long, 6>{fd, static_cast<long>(member), 5, 0, 0, 0}));
    EXPECT_EQ(v2->Settle(member), 0);
    EXPECT_EQ(fake->LastArguments(29), (std::array<long, 6>{v2->fd(), static_cast<long>(member), 0, 0, 0, 0}));
    fake->PushGroupEvent(-EINTR);  // to the group made last
    EXPECT_EQ(v2->PollWait(), -EINTR);
    EXPECT_EQ(fake->LastArguments(28), (std::array<long, 6>{v2->fd(), 0, 8, 0, 0, 0}));
    fake->PushGroupEvent(0x1234, fd);
    EXPECT_EQ(group->WaitForMember(), 0x1234);
    EXPECT_EQ(fake->LastArguments(11)[0], fd);

    EXPECT_TRUE(group->Destroy());
    EXPECT_EQ(group->state(), SwitchToGroup::kDestroyed);
    EXPECT_EQ(fake->LastArguments(15)[0], fd);
    EXPECT_EQ(group->WaitForMember(), 0);  // the group has ended
    EXPECT_TRUE(v2->Destroy());
    EXPECT_EQ(v2->PollWait(), -ESRCH);
  });
}

// Each group has its own events: one group's designates never see what is
// reported to another, and what is left in a destroyed group's queue is
// gone with it.
TEST(SwitchToGroupTest, EventsBelongToTheirGroup) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallGroups();
    std::unique_ptr<SwitchToGroup> first = SwitchToGroup::Create();
    std::unique_ptr<SwitchToGroup> second = SwitchToGroup::CreateV2();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    fake->PushGroupEvent(-EAGAIN, first->fd());
    fake->PushGroupEvent(-EAGAIN, first->fd());
    fake->PushGroupEvent(0x55, second->fd());
    EXPECT_EQ(second->PollWait(), 0x55);
    EXPECT_EQ(first->WaitForMember(), -EAGAIN);
    // A member requeued in the first group is reported there only.
    first->Add();
    ASSERT_EQ(SwitchTo::SetSourceTarget({0x66}), 0);
    EXPECT_EQ(first->RequeueWaiter(fake->SelfHandle()), 0);
    fake->PushGroupEvent(0x77, second->fd());
    EXPECT_EQ(second->PollWait(), 0x77);
    EXPECT_EQ(first->WaitForMember(), -EAGAIN);
    EXPECT_EQ(first->WaitForMember(), 0x66);
    fake->PushGroupEvent(-EAGAIN, first->fd());
    EXPECT_TRUE(first->Destroy());  // with an event still queued
    SwitchToGroup::Leave();
    std::unique_ptr<SwitchToGroup> third = SwitchToGroup::CreateV2();
    ASSERT_NE(third, nullptr);
    fake->PushGroupEvent(-EINTR);  // to the group made last: the third
    EXPECT_EQ(third->PollWait(), -EINTR);
    EXPECT_EQ(first->WaitForMember(), 0);
    EXPECT_TRUE(second->Destroy());
    EXPECT_TRUE(third->Destroy());
    EXPECT_EQ(third->PollWait(), -ESRCH);
  });
}

// A failing create gives no handle; Requeue repeats while interrupted, the
// other calls return the kernel's result at once.
TEST(SwitchToGroupTest, FailuresAndRetries) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallGroups();
    fake->SetGroupCallResult(6, -EMFILE);
    fake->SetGroupCallResult(27, -EPERM);
    EXPECT_EQ(SwitchToGroup::Create(), nullptr);
    EXPECT_EQ(SwitchToGroup::CreateV2(), nullptr);
    fake->SetGroupCallResult(6, FakeKernel::kNoOverride);
    std::unique_ptr<SwitchToGroup> group = SwitchToGroup::Create();
    ASSERT_NE(group, nullptr);

    fake->InjectInterrupts(14, -1, 3);
    EXPECT_EQ(group->Requeue(fake->SelfHandle(), 1), 0);
    EXPECT_EQ(CallsOf(fake, 14).size(), 4u);
    fake->InjectInterrupts(12, -1, 1);
    EXPECT_EQ(group->RequeueWaiter(fake->SelfHandle()), -EINTR);  // not repeated
    EXPECT_EQ(CallsOf(fake, 12).size(), 1u);
    EXPECT_TRUE(group->Destroy());
  });
}

// RunMember resumes the member and returns its cookie once it gives the CPU
// back, with the status the kernel wrote.
TEST(SwitchToGroupTest, RunMemberWaitsForTheGiveBack) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallGroups();
    std::unique_ptr<SwitchToGroup> group = SwitchToGroup::Create();
    ASSERT_NE(group, nullptr);
    std::atomic<uint64_t> member_handle{0};
    std::thread member([&] {
      ASSERT_EQ(SwitchTo::SetSourceTarget({0xc00c1e}), 0);
      group->Add();
      member_handle = CurrentSwitchToHandle();
      EXPECT_EQ(SwitchToWaitRaw(0, 0), 0);  // parked until a designate runs it
      fake->PushRunMemberStatus(2);
      while (!fake->GiveCpuBack()) std::this_thread::yield();
      SwitchToGroup::Leave();
    });
    while (member_handle.load() == 0) std::this_thread::yield();
    int32_t status = 0;
    EXPECT_EQ(SwitchToGroup::RunMember(member_handle.load(), &status), 0xc00c1e);
    EXPECT_EQ(status, 2);
    const std::array<long, 6> args = fake->LastArguments(9);
    EXPECT_EQ(args[0], static_cast<long>(member_handle.load()));
    EXPECT_EQ(args[1], reinterpret_cast<long>(&status));
    member.join();
    EXPECT_TRUE(group->Destroy());
  });
}

}  // namespace
}  // namespace kalvorn
