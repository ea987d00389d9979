// The choice of the default fiber domain, seen from outside: a driver
// process makes its first fiber under various flags and limits, and the
// test reads its log lines and what it prints.
#include "thread/fiber/default_domain.h"

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "base/fresh_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/switchto_group.h"
#include "thread/fiber/internal/production_domains.h"
#include "thread/fiber/internal/switchto_domain.h"
#include "thread/fiber/internal/umcg.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// `fake_kernel`: a scenario of the fake production kernel
// (kalvorn/api/base/fake_kernel_from_environment.cc), or "" for this
// machine's kernel.
base_testing::ChildResult RunDriver(std::vector<std::string> args,
                                    const std::string& fake_kernel = "") {
  std::vector<std::string> argv = {QUORIX_FIBER_DRIVER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--logtostderr");
  return base_testing::RunChild(
      argv, {"ASAN_OPTIONS=detect_leaks=0", fake_kernel.empty() ? "-QUORIX_FAKE_KERNEL"
                                                                : "QUORIX_FAKE_KERNEL=" + fake_kernel});
}

std::string InitLine(const std::string& kind, int concurrency, const std::string& name) {
  return absl::StrCat("Fiber init: default domain = ", kind, ", concurrency = ", concurrency,
                      ", prefix = ", name);
}

int CpuRule() {
  const int n = absl::base_internal::NumCPUs();
  return n + n / 10;
}

TEST(DefaultDomainTest, FlagsChooseKindAndConcurrency) {
  struct Case {
    std::vector<std::string> flags;
    std::string kind;
    int concurrency;
    bool conflict;
  };
  const Case cases[] = {
      {{}, "futex", CpuRule(), false},
      {{"--fibers_default_domain_concurrency=3"}, "futex", 3, false},
      {{"--fibers_default_domain_concurrency=-5"}, "futex", CpuRule(), false},
      {{"--fibers_use_futex_domain"}, "futex", CpuRule(), false},
      {{"--fibers_use_pthread_compatibility_mode"}, "pthread", CpuRule(), false},
      {{"--fibers_use_pthread_compatibility_mode", "--fibers_use_futex_domain"}, "futex",
       CpuRule(), true},
      // No production-kernel domain here: the flags alone change nothing.
      {{"--fibers_use_umcg_domain", "--fibers_experimental_use_swg_domain"}, "futex", CpuRule(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const base_testing::ChildResult r = RunDriver(args);
    ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
    const std::string name = c.kind + "-default";
    EXPECT_THAT(r.stderr_text, HasSubstr(InitLine(c.kind, c.concurrency, name)));
    EXPECT_THAT(r.stdout_text, HasSubstr(absl::StrCat("domain ", name, " ", c.concurrency)));
    EXPECT_THAT(r.stdout_text, HasSubstr("ran 1"));
    if (c.conflict) {
      EXPECT_THAT(r.stderr_text, HasSubstr("RAW: More than one fiber domain flag set."));
    } else {
      EXPECT_THAT(r.stderr_text, Not(HasSubstr("More than one fiber domain flag set.")));
    }
  }
}

// On the fake production kernel the kernel's own domains come first in the
// order umcg, futex flag, swg, switchto, pthread, futex. The choice goes on
// to the next kind when a factory builds nothing, as when the kernel makes
// no switch-to group. Each production domain says which it is.
TEST(DefaultDomainTest, TheFakeProductionKernelSelectsItsDomains) {
  struct Case {
    std::string kernel;
    std::vector<std::string> flags;
    std::string kind;
    std::string line;  // also expected on standard error, when not empty
  };
  const std::string swg = "--fibers_experimental_use_swg_domain";
  const Case cases[] = {
      {"switchto", {}, "switchto"},
      {"switchto14", {}, "switchto"},
      {"switchto", {"--fibers_use_pthread_compatibility_mode"}, "pthread"},
      {"switchto", {"--fibers_use_futex_domain"}, "futex"},
      {"switchto", {swg}, "switchto"},
      {"swg", {}, "switchto"},
      {"swg", {swg}, "swg", "SwgDomain created with max_concurrency 2"},
      {"swg", {swg, "--swg_domain_v2"}, "swg", "SwgDomain created with max_concurrency 2"},
      {"swg2", {swg}, "swg", "SwgDomain created with max_concurrency 2"},
      {"swg2", {swg, "--swg_domain_v2"}, "swg", "SwgDomain V2 created with max_concurrency 2"},
      {"swg2", {swg, "--swg_domain_v2", "--fibers_use_futex_domain"}, "futex"},
      {"swg-nogroup", {swg}, "switchto", "the kernel made no switch-to group"},
      {"swg-nogroup", {swg, "--swg_domain_v2"}, "switchto", "the kernel made no switch-to group"},
      {"umcg", {"--fibers_use_umcg_domain"}, "umcg", "UmcgDomain created with max_concurrency 2"},
      {"umcg", {}, "switchto"},
      {"umcg", {"--fibers_use_umcg_domain", "--fibers_use_futex_domain"}, "umcg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel + " " + ::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"run", "--fibers_default_domain_concurrency=2"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const base_testing::ChildResult r = RunDriver(args, c.kernel);
    ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
    const std::string name = c.kind + "-default";
    EXPECT_THAT(r.stderr_text, HasSubstr(InitLine(c.kind, 2, name)));
    if (!c.line.empty()) {
      EXPECT_THAT(r.stderr_text, HasSubstr(c.line));
    }
    EXPECT_THAT(r.stdout_text, HasSubstr("ran 1"));
  }
}

// On this machine's kernel none of the production kernel's domains can be
// had.
TEST(ProductionDomainsTest, AbsentOnThisKernel) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    EXPECT_FALSE(thread::SwgDomainAvailable());
    EXPECT_EQ(kalvorn::SwgApiLevel(), 0);
    EXPECT_FALSE(thread::SwitchToDomainAvailable());
    EXPECT_FALSE(thread::UmcgDomainAvailable());
    EXPECT_EQ(thread::internal::CreateSwgDomain("swg-test", 2), nullptr);
    EXPECT_EQ(thread::internal::CreateUmcgDomain("umcg-test", 2), nullptr);
    absl::SetFlag(&FLAGS_fibers_use_umcg_domain, true);
    EXPECT_FALSE(thread::UseUmcgDomain());
  });
  EXPECT_DIES_IN_CHILD_PROCESS(thread::SwitchToDomain::Create("switchto-test", 2),
                               "Check SwitchToDomainAvailable\\(\\) failed: "
                               "SwitchToDomainAvailable\\(\\) == false");
}

// Without the UMCG call every wrapper fails its check with ENOSYS; the
// argument checks fail before any call.
TEST(ProductionDomainsTest, UmcgCallsAreFatalOnThisKernel) {
  using namespace thread::internal;  // NOLINT
  uint64_t events[16] = {};
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {[] { UmcgRegisterWorker(0x1003); }, "Check failed: 0 == umcg_worker_id & 7 \\(0 vs. 3\\)"},
      {[&] { UmcgWaitForEvents(0, events, 1); }, "Check failed: event_sz >= 2 \\(1 vs. 2\\)"},
      {[] { UmcgRegisterWorker(0x1000); },
       "Check failed: 0 == sys_umcg\\(0, kUmcgRegisterWorker, 0, umcg_worker_id, nullptr, 0\\) "
       "\\(0 vs. -1\\)"},
      {[] { UmcgRegisterServer(); },
       "Check failed: 0 == sys_umcg\\(0, kUmcgRegisterServer, 0, 0, nullptr, 0\\)"},
      {[] { UmcgUnregister(); },
       "Check failed: 0 == sys_umcg\\(0, kUmcgUnregister, 0, 0, nullptr, 0\\)"},
      // ENOSYS is no EAGAIN: fatal rather than "no server idle".
      {[] { UmcgWakeServer(); }, "Check failed: errno == EAGAIN \\(38 vs. 11\\)"},
      {[] { UmcgWait(0); }, "Check failed: errno == EINTR \\(38 vs. 4\\)"},
      {[&] { UmcgWaitForEvents(0, events, 16); }, "Check failed: errno == EINTR \\(38 vs. 4\\)"},
      {[] { UmcgWaitFor(77); }, "Check failed: errno == EINTR \\(38 vs. 4\\)"},
      {[] { UmcgSwitchTo(77, 0); }, "Check failed: errno == EINTR \\(38 vs. 4\\)"},
      {[&] { UmcgSwitchToForEvent(77, events, 1); },
       "Check failed: errno == EINTR \\(38 vs. 4\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DIES_IN_CHILD_PROCESS(c.call(), c.text);
  }
}

// A concurrency of 0 would leave no root slot: no fiber would ever run and
// the driver would hang in its join. It is raised to 1 with a warning.
TEST(DefaultDomainTest, AConcurrencyOfZeroBecomesOne) {
  const base_testing::ChildResult r = RunDriver({"run", "--fibers_default_domain_concurrency=0"});
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("--fibers_default_domain_concurrency"));
  EXPECT_THAT(r.stderr_text, HasSubstr(InitLine("futex", 1, "futex-default")));
  EXPECT_THAT(r.stdout_text, HasSubstr("ran 1"));
}

// The soft limit rises to 131,072 (or the hard limit) only when it is lower
// and differs from the hard limit; the flag turns it off.
TEST(DefaultDomainTest, RaisesTheThreadLimitWhereAllowed) {
  struct rlimit mine;
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 200000) {
    GTEST_SKIP() << "the hard RLIMIT_NPROC here is too low to try the cases";
  }
  struct Case {
    std::string soft, hard;
    std::vector<std::string> flags;
    std::string after;
  };
  const Case cases[] = {
      {"4096", "unlimited", {}, "nproc 131072 unlimited"},
      {"4096", "150000", {}, "nproc 131072 150000"},
      {"4096", "4096", {}, "nproc 4096 4096"},
      {"4096", "100000", {}, "nproc 100000 100000"},
      {"200000", "unlimited", {}, "nproc 200000 unlimited"},
      {"4096", "unlimited", {"--nofibers_increase_thread_rlimit"}, "nproc 4096 unlimited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soft + " " + c.hard);
    std::vector<std::string> args = {"rlimit", c.soft, c.hard};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const base_testing::ChildResult r = RunDriver(args);
    ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
    if (WEXITSTATUS(r.wait_status) == 3) GTEST_SKIP() << "setrlimit refused: " << r.stderr_text;
    ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
    EXPECT_THAT(r.stdout_text, HasSubstr(c.after));
  }
}

}  // namespace
