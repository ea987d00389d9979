#include "kalvorn/api/base/quorix_syscalls.h"

#include <sys/auxv.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/fresh_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"

namespace kalvorn {
namespace {

using ::testing::HasSubstr;

constexpr int32_t V(int major, int minor) { return major << 16 | minor; }

// A production kernel whose every call is present: call 0 at 0.1, SwitchTo
// at 1.6, the handle call at 0.0, call 9 at 1.2, call 10 at 2.1, the others
// at 0.0. Installed for the rest of the (fresh) process.
FakeKernel* InstallFullKernel() {
  auto* fake = new FakeKernel;
  for (int call = 0; call < kExtendedCallCount; ++call) fake->SetVersion(call, 0, 0);
  fake->SetVersion(0, 0, 1);
  fake->SetVersion(1, 1, 6);
  fake->SetVersion(9, 1, 2);
  fake->SetVersion(10, 2, 1);
  SetKernelBackendForTesting(fake);
  return fake;
}

void SetRequirement(const std::string& value) {
  setenv("KALVORN_API_QUORIX_SYSCALLS_REQUIRE_VERSION", value.c_str(), 1);
}

// The kernel this runs on has no block of extended calls. (In a child: this
// test binary's own process never fixes the probe, so that the other tests'
// children can install the fake.)
TEST(ExtendedCallsTest, StandardKernelOffersNone) {
  ASSERT_EQ(getauxval(1024), 0u) << "this machine announces extended calls";
  EXPECT_PASSES_IN_CHILD_PROCESS({
    for (int call = 0; call < kExtendedCallCount; ++call) {
      EXPECT_EQ(GetExtendedCallState(call), kExtendedCallUnusable) << call;
      EXPECT_FALSE(ExtendedCallAvailable(call, 0, 0)) << call;
    }
    EXPECT_FALSE(ExtendedCallsMajorZero());
    int32_t status = 0;
    uint64_t events = 0;
    const std::vector<long> results = {
        QsyscallSwitchTo(1, 0, 0, 0), QsyscallSwgCreate(), QsyscallSwgAdd(3), QsyscallSwgLeave(),
        QsyscallSwgRunMember(1, &status), QsyscallSwgWaitForMember(3),
        QsyscallSwgRequeueWaiter(3, 1), QsyscallSwgRequeue(3, 1, 0), QsyscallSwgDestroy(3),
        QsyscallSwgCreateV2(3), QsyscallSwgPollWait(3, nullptr, 8), QsyscallSwgSettle(3, 1),
        QsyscallUmcg(0, 1, 0, 0, &events, 0)};
    for (long result : results) EXPECT_EQ(result, -ENOSYS);
    // The handle call reports as syscall() does.
    uint64_t handle = 0;
    errno = 0;
    EXPECT_EQ(QsyscallGetSwitchToHandle(&handle), -1);
    EXPECT_EQ(errno, ENOSYS);
  });
}

// Good requirement lists: what each call then requires, and whether the full
// kernel's call passes. The built-in minimums apply after the list.
TEST(ExtendedCallsTest, RequirementListsSetTheVersionsRequired) {
  struct Case {
    const char* list;
    int call;
    int32_t required;
    bool usable;
  };
  const Case cases[] = {
      {"", 1, V(1, 4), true},               // unset: the built-in minimum
      {"1,1,6", 1, V(1, 6), true},          // above the minimum
      {"1,1,7", 1, V(1, 7), false},         // the kernel has 1.6 only
      {"1,1,2", 1, V(1, 4), true},          // below it: the minimum wins
      {"1,2,0", 1, V(2, 0), false},         // another major
      {"1,-1,0", 1, -1, false},             // disabled
      {"1,0,-1", 1, -1, false},             // disabled
      {"9,0,5", 9, V(1, 0), true},          // call 9's minimum
      {"10,2,0", 10, V(2, 0), true},
      {"10,1,9", 10, V(2, 0), true},        // call 10's minimum
      {"40,1,1", 1, V(1, 4), true},         // calls above 32 are ignored
      {"5,0,3:6,0,0", 5, V(0, 3), false},   // several triplets
      {"5,0,3:6,0,0", 6, V(0, 0), true},
      {",,", 0, V(0, 0), true},             // empty tokens are 0
      {"7,-1,-1", 7, -1, false},
      {"0,-1,0", 2, 0, false},              // call 0 disabled: everything is
      {"-1,-1,-1", 2, -1, false},           // disable all
      {"-1,-1,-1:2,0,0", 2, V(0, 0), false},  // then enabled, but call 0 is not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("list \"", c.list, "\", call ", c.call));
    EXPECT_PASSES_IN_CHILD_PROCESS({
      SetRequirement(c.list);
      InstallFullKernel();
      EXPECT_EQ(ExtendedCallRequiredVersion(c.call), c.required);
      EXPECT_EQ(GetExtendedCallState(c.call) == kExtendedCallUsable, c.usable);
    });
  }
}

// A valid list of exactly 510 characters (the longest read) that ends with
// the triplet "1,1,06".
std::string LongestList() {
  std::string list;
  for (int i = 0; i < 72; ++i) list += "40,0,0:";
  list += "1,1,06";
  return list;
}

TEST(ExtendedCallsTest, RequirementListOfTheLongestLengthIsRead) {
  ASSERT_EQ(LongestList().size(), 510u);
  EXPECT_PASSES_IN_CHILD_PROCESS({
    SetRequirement(LongestList());
    InstallFullKernel();
    EXPECT_EQ(ExtendedCallRequiredVersion(1), V(1, 6));
  });
}

TEST(ExtendedCallsDeathTest, MalformedRequirementListsAreFatal) {
  struct Case {
    std::string list;
    std::string message;
  };
  // One character too long, ending "1,1,065": cut at 510 it would read as
  // another valid version, 1.6.
  const std::string too_long = LongestList() + "5";
  const Case cases[] = {
      {"1,a,2", "Check isdigit(*p) || *p == '-' failed: Invalid token."},
      {"1,2,3;", "Check isdigit(*p) || *p == '-' failed: Invalid token."},
      {"1, 2,3", "Check isdigit(*p) || *p == '-' failed: Invalid token."},
      {"1,99999999999,0", "invalid token '99999999999'"},
      {"1,1-2,0", "invalid token '1-2'"},
      {"1,-,0", "invalid token '-'"},
      {"-2,1,1", "Check value >= -1 failed: Invalid token."},
      {"1,2", "Check c == ',' failed: Invalid separator."},
      {"1,1,1:", "Check c == ',' failed: Invalid separator."},
      {"1:1,1", "Check c == ',' failed: Invalid separator."},
      {"1,2,3,4", "Check c == ':' failed: Invalid separator."},
      {"1,1,6:-1,-1,-1", "Check is_first_triplet failed: 'Disable all' entry is not the first."},
      {"-1,1,6", "Check token[0] >= 0 failed: Invalid qsyscall number."},
      {"1,32768,0", "Check major < (1 << 15) failed: Invalid major."},
      {"1,1,65536", "Check minor < (1 << 16) failed: Invalid minor."},
      {too_long, "KALVORN_API_QUORIX_SYSCALLS_REQUIRE_VERSION is longer than 510 characters"},
  };
  ASSERT_EQ(cases[std::size(cases) - 1].list.size(), 511u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_DIES_IN_CHILD_PROCESS(
        {
          SetRequirement(c.list);
          InstallFullKernel();
          ExtendedCallsInit();
        },
        HasSubstr(c.message));
  }
  // The check names the file that reads the list.
  EXPECT_DIES_IN_CHILD_PROCESS(
      {
        SetRequirement("x");
        ExtendedCallsInit();
      },
      HasSubstr("quorix_syscalls.cc"));
}

TEST(ExtendedCallsTest, OnlyAFirstCharacterOneDisables) {
  struct Case {
    const char* value;
    bool disabled;
  };
  for (const Case& c : {Case{"1", true}, Case{"1anything", true}, Case{"0", false},
                        Case{"01", false}, Case{"", false}, Case{"true", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_PASSES_IN_CHILD_PROCESS({
      setenv("KALVORN_API_QUORIX_SYSCALLS_DISABLE", c.value, 1);
      // Not even read when the table is disabled.
      SetRequirement(c.disabled ? "garbage" : "");
      FakeKernel* fake = InstallFullKernel();
      for (int call = 0; call < kExtendedCallCount; ++call) {
        EXPECT_EQ(GetExtendedCallState(call) == kExtendedCallUsable, !c.disabled) << call;
      }
      EXPECT_EQ(QsyscallSwgCreate(), c.disabled ? -ENOSYS : 0);
      if (c.disabled) {
        EXPECT_EQ(fake->CallCount(0), 0);
      }
    });
  }
}

// A call is usable when the kernel reports it at the required major with at
// least the required minor.
TEST(ExtendedCallsTest, StatusesFollowTheVersionsTheKernelReports) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    auto* fake = new FakeKernel;
    fake->SetVersion(0, 0, 0);
    fake->SetVersion(1, 1, 3);   // below the minimum 1.4
    fake->SetVersion(2, 0, 7);
    fake->SetVersion(9, 2, 0);   // another major than 1.0
    fake->SetVersion(10, 2, 0);
    fake->SetVersion(31, 0, 0);  // call 6 stays absent
    SetKernelBackendForTesting(fake);
    EXPECT_EQ(GetExtendedCallState(0), kExtendedCallUsable);
    EXPECT_EQ(GetExtendedCallState(1), kExtendedCallUnusable);
    EXPECT_EQ(GetExtendedCallState(2), kExtendedCallUsable);
    EXPECT_EQ(GetExtendedCallState(6), kExtendedCallUnusable);
    EXPECT_EQ(GetExtendedCallState(9), kExtendedCallUnusable);
    EXPECT_EQ(GetExtendedCallState(10), kExtendedCallUsable);
    EXPECT_EQ(GetExtendedCallState(31), kExtendedCallUsable);
    // One version query per call, at set-up.
    EXPECT_EQ(fake->CallCount(0), kExtendedCallCount);

    EXPECT_TRUE(ExtendedCallAvailable(2, 0, 7));
    EXPECT_FALSE(ExtendedCallAvailable(2, 0, 8));
    EXPECT_FALSE(ExtendedCallAvailable(2, 1, 0));
    EXPECT_FALSE(ExtendedCallAvailable(1, 1, 3));  // not usable at all
    EXPECT_EQ(fake->CallCount(0), kExtendedCallCount + 3);
    // Numbers outside the table, negative ones included, are never usable.
    for (int call : {-1, -1000, kExtendedCallCount, 1000}) {
      EXPECT_FALSE(ExtendedCallAvailable(call, 0, 0)) << call;
      EXPECT_EQ(GetExtendedCallState(call), kExtendedCallUnusable) << call;
    }
    EXPECT_TRUE(ExtendedCallsMajorZero());

    // The wrappers issue usable calls with their arguments unchanged.
    uint64_t events[2];
    // (The fake's scripted UMCG refuses a switch to a thread it does not
    // know.)
    EXPECT_EQ(QsyscallUmcg(1, 6, 77, 123456789, events, 2), -EINVAL);
    const std::array<long, 6> umcg = fake->LastArguments(31);
    EXPECT_EQ(umcg[0], 1);
    EXPECT_EQ(umcg[1], 6);
    EXPECT_EQ(umcg[2], 77);
    EXPECT_EQ(umcg[3], 123456789);
    EXPECT_EQ(umcg[4], reinterpret_cast<long>(events));
    EXPECT_EQ(umcg[5], 2);
    EXPECT_EQ(QsyscallSwgCreate(), -ENOSYS);
    EXPECT_EQ(fake->CallCount(6), 0);
  });
}

TEST(ExtendedCallsTest, BlockWithAnotherMajorForCallZeroIsUnusable) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    auto* fake = new FakeKernel;
    fake->SetVersion(0, 1, 0);
    fake->SetVersion(2, 0, 0);
    SetKernelBackendForTesting(fake);
    EXPECT_EQ(GetExtendedCallState(0), kExtendedCallUnusable);
    EXPECT_EQ(GetExtendedCallState(2), kExtendedCallUnusable);
    EXPECT_EQ(fake->CallCount(0), 1);  // only call 0 was asked
    EXPECT_FALSE(ExtendedCallsMajorZero());
  });
  EXPECT_PASSES_IN_CHILD_PROCESS({
    auto* fake = new FakeKernel;
    fake->SetVersion(0, 0, 1);
    fake->SetAnnounced(false);
    SetKernelBackendForTesting(fake);
    EXPECT_FALSE(ExtendedCallsMajorZero());
    EXPECT_EQ(GetExtendedCallState(0), kExtendedCallUnusable);
    EXPECT_EQ(fake->CallCount(0), 0);
  });
}

// Concurrent first users wait for one set-up.
TEST(ExtendedCallsTest, ConcurrentFirstUsersShareOneSetUp) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    FakeKernel* fake = InstallFullKernel();
    std::vector<std::thread> threads;
    std::atomic<int> usable{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (GetExtendedCallState(1 + i) == kExtendedCallUsable) usable.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(usable.load(), 8);
    EXPECT_EQ(fake->CallCount(0), kExtendedCallCount);
  });
}

TEST(KernelBackendDeathTest, TheBackendCannotChangeAfterItsFirstUse) {
  EXPECT_DIES_IN_CHILD_PROCESS(
      {
        GetKernelBackend();
        SetKernelBackendForTesting(new FakeKernel);
      },
      HasSubstr("the kernel backend is already in use in this process"));
}

}  // namespace
}  // namespace kalvorn
