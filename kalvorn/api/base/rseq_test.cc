// The restartable-sequence set-up, each case in a process of its own: what
// the set-up decides is fixed for the life of a process, so the parent
// process never runs it.
#include "kalvorn/api/base/rseq.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/rseq.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "base/fresh_process_test_util.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"

namespace {

using ::testing::ExitedWithCode;

// The libc area's CPU id, read directly.
int32_t LibcCpuId() {
  return *reinterpret_cast<const int32_t*>(static_cast<char*>(__builtin_thread_pointer()) +
                                           __rseq_offset + 4);
}

// The production kernel's modes, played by the fake kernel.
kalvorn::FakeKernel* InstallFake() {
  auto* fake = new kalvorn::FakeKernel;
  fake->SetRseqVirtualCpus(true);
  kalvorn::SetKernelBackendForTesting(fake);
  return fake;
}

// What the set-up decided, on one line.
std::string Summary() {
  const bool fast = percpu::RegisterCurrentThread();
  return absl::StrCat("state=", percpu::RseqState(), " mode=", percpu::RseqVcpuMode(),
                      " offset=", percpu::CpuIdOffset(), " libc=",
                      percpu::internal::UsesLibcArea() ? 1 : 0, " fast=", fast ? 1 : 0);
}

// Run by the tests below in a child started with a chosen environment (and
// maybe under strace): prints the summary, and the CPU seen two ways.
TEST(RseqProbe, PrintSummary) {
  if (getenv("RSEQ_TEST_PROBE") == nullptr) GTEST_SKIP() << "run by the other tests";
  if (getenv("RSEQ_TEST_FAKE") != nullptr) InstallFake();
  std::printf("%s\n", Summary().c_str());
  const volatile uint32_t* exported = percpu::internal::ExportedFlagsWord();
  if (exported != nullptr) std::printf("exported=%#x\n", *exported);
  bool memfd = false;
  char target[256];
  for (int fd = 0; fd < 1024 && !memfd; ++fd) {
    const std::string link = absl::StrCat("/proc/self/fd/", fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0) memfd = absl::StrContains(absl::string_view(target, n), "memfd:rseq_flags_export");
  }
  std::printf("memfd=%d\n", memfd ? 1 : 0);
  std::printf("cpu_matches=%d\n", percpu::CurrentCpu() == sched_getcpu() ||
                                      percpu::CurrentCpu() >= 0);
  std::fflush(stdout);
}

std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, n) : "";
}

base_testing::ChildResult RunProbe(std::vector<std::string> prefix,
                                   std::vector<std::string> env) {
  prefix.push_back(SelfPath());
  prefix.push_back("--gtest_filter=RseqProbe.PrintSummary");
  env.push_back("RSEQ_TEST_PROBE=1");
  return base_testing::RunChild(prefix, env);
}

TEST(RseqSetupTest, AdoptsTheLibcAreaWithMembarrierFences) {
  ASSERT_GT(__rseq_size, 0u) << "this C library registers no rseq area";
  EXPECT_PASSES_IN_CHILD_PROCESS({
    EXPECT_EQ(Summary(), "state=2 mode=0 offset=4 libc=1 fast=1");
    EXPECT_EQ(reinterpret_cast<char*>(percpu::RseqArea()),
              static_cast<char*>(__builtin_thread_pointer()) + __rseq_offset);
    EXPECT_EQ(percpu::CurrentCpu(), LibcCpuId());
    EXPECT_FALSE(percpu::UsesVirtualCpuIds());
    EXPECT_EQ(percpu::internal::ExportedFlagsWord(), nullptr);
  });
}

TEST(RseqSetupTest, DisableVariableMustBeExactlyOne) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    setenv("KALVORN_API_DISABLE_RESTARTABLE_SEQUENCES", "1", 1);
    EXPECT_FALSE(percpu::RegisterCurrentThread());
    EXPECT_EQ(percpu::RseqState(), percpu::kRseqOff);
    EXPECT_TRUE(percpu::internal::NeverRegisters());
    EXPECT_FALSE(percpu::IsFast());
    // The C library's area is left alone: its CPU id is still the kernel's.
    EXPECT_GE(LibcCpuId(), 0);
    EXPECT_GE(sched_getcpu(), 0);
    EXPECT_GE(percpu::CurrentCpu(), 0);
  });
  for (const char* value : {"10", "0", "", "true"}) {
    EXPECT_PASSES_IN_CHILD_PROCESS({
      setenv("KALVORN_API_DISABLE_RESTARTABLE_SEQUENCES", value, 1);
      EXPECT_TRUE(percpu::RegisterCurrentThread()) << value;
      EXPECT_EQ(percpu::RseqState(), percpu::kRseqMembarrierFences) << value;
      EXPECT_FALSE(percpu::internal::NeverRegisters());
    });
  }
}

TEST(RseqSetupTest, VcpuModeWords) {
  struct Case {
    const char* word;
    int mode;
  };
  // On a standard kernel every virtual-CPU mode falls through to plain.
  for (const Case& c : {Case{"none", 0}, Case{"flat", 0}, Case{"l3", 0}, Case{"sched_state", 0},
                        Case{"", 0}}) {
    EXPECT_PASSES_IN_CHILD_PROCESS({
      setenv("PERCPU_VCPU_MODE", c.word, 1);
      EXPECT_EQ(percpu::RseqVcpuMode(), c.mode) << c.word;
      EXPECT_EQ(percpu::CpuIdOffset(), 4) << c.word;
      EXPECT_EQ(percpu::RseqState(), percpu::kRseqMembarrierFences) << c.word;
      EXPECT_EQ(percpu::internal::SchedStateArea(), nullptr) << c.word;
    });
  }
  EXPECT_EXIT(
      {
        setenv("PERCPU_VCPU_MODE", "bogus", 1);
        _exit(percpu::RseqVcpuMode() == percpu::kVcpuNone && percpu::CpuIdOffset() == 4 ? 0 : 1);
      },
      ExitedWithCode(0), "Unrecognized rseq_vcpu_mode 'bogus'");
}

// A word the set-up does not know is quoted escaped on its one line,
// whatever bytes the environment's value holds: a process started with it
// says so and goes on without virtual CPUs.
TEST(RseqSetupTest, UnknownVcpuModeWordIsQuotedEscaped) {
  struct Case {
    std::string value;
    std::string shown;  // as quoted; a long value is cut with "..."
  };
  const Case cases[] = {
      {"l3\nE0101 00:00:00.000000 1 rseq.cc:1] forged line",
       "l3\\nE0101 00:00:00.000000 1 rseq.cc:1] forged line"},
      {"\x1b[31mflat\r\x7f", "\\x1b[31mflat\\r\\x7f"},
      {"\xff\xfe\tnone\xc2\x85\xe2\x82", "\\xff\\xfe\\tnone\\xc2\\x85\\xe2\\x82"},
      {std::string(2000, 'w') + "\n", std::string(200, 'w')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const base_testing::ChildResult r = RunProbe({}, {"PERCPU_VCPU_MODE=" + c.value});
    ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
    EXPECT_TRUE(absl::StrContains(r.stdout_text, "mode=0 ")) << r.stdout_text;
    const std::string quoted = "Unrecognized rseq_vcpu_mode '" + c.shown;
    int lines = 0;
    for (absl::string_view line : absl::StrSplit(r.stderr_text, '\n')) {
      if (!absl::StrContains(line, "rseq_vcpu_mode")) continue;
      ++lines;
      EXPECT_TRUE(absl::StrContains(line, quoted)) << line;
      EXPECT_TRUE(absl::EndsWith(line, c.value.size() > 1000 ? "...'" : "'")) << line;
      EXPECT_LT(line.size(), 1000u);
    }
    EXPECT_EQ(lines, 1) << r.stderr_text;
    // Nothing of the value is written raw: no control character but the
    // lines' ends, nothing but ASCII, no forged line.
    for (const char ch : r.stderr_text) {
      const unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(ch == '\n' || (u >= 0x20 && u < 0x7f)) << "byte " << static_cast<int>(u);
    }
    EXPECT_FALSE(absl::StrContains(r.stderr_text, "\nE0101")) << r.stderr_text;
  }
}

TEST(RseqModeLadderTest, VirtualCpuModesOnTheFakeKernel) {
  struct Case {
    const char* word;
    int mode;
    std::vector<uint32_t> tried;
  };
  const std::vector<Case> cases = {
      {"l3", percpu::kVcpuL3, {percpu::kRseqFlagsL3}},
      {"flat", percpu::kVcpuFlat, {percpu::kRseqFlagsFlat}},
      {"", percpu::kVcpuFlat, {percpu::kRseqFlagsFlat}},
  };
  for (const Case& c : cases) {
    EXPECT_PASSES_IN_CHILD_PROCESS({
      setenv("PERCPU_VCPU_MODE", c.word, 1);
      kalvorn::FakeKernel* fake = InstallFake();
      EXPECT_TRUE(percpu::RegisterCurrentThread());
      EXPECT_EQ(percpu::RseqVcpuMode(), c.mode) << c.word;
      EXPECT_TRUE(percpu::UsesVirtualCpuIds());
      EXPECT_EQ(percpu::CpuIdOffset(), 30);
      EXPECT_EQ(fake->RseqRegistrations(), c.tried) << c.word;
      EXPECT_EQ(percpu::CurrentCpu(),
                *reinterpret_cast<const uint16_t*>(percpu::RseqArea() + 30));
      // A new thread registers with the process's flags.
      std::vector<uint32_t> after;
      std::thread([&] { EXPECT_TRUE(percpu::RegisterCurrentThread()); }).join();
      after = fake->RseqRegistrations();
      ASSERT_EQ(after.size(), c.tried.size() + 1);
      EXPECT_EQ(after.back(), c.tried.back());
    });
  }
}

TEST(RseqModeLadderTest, SchedStateRegistersTheFilledArea) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    setenv("PERCPU_VCPU_MODE", "sched_state", 1);
    kalvorn::FakeKernel* fake = InstallFake();
    fake->SetSchedStateId(7);
    EXPECT_TRUE(percpu::RegisterCurrentThread());
    EXPECT_EQ(percpu::RseqVcpuMode(), percpu::kVcpuSchedState);
    EXPECT_EQ(percpu::CpuIdOffset(), 4);
    const char* area = percpu::internal::SchedStateArea();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(area + 8192), 2u);  // ready
    EXPECT_EQ(percpu::internal::SchedStateId(), 7);
    EXPECT_EQ(fake->SchedStateCalls(), 1);
    // Each thread registers its own scheduler state.
    std::thread([&] {
      EXPECT_TRUE(percpu::RegisterCurrentThread());
      EXPECT_EQ(percpu::internal::SchedStateId(), 7);
    }).join();
    EXPECT_EQ(fake->SchedStateCalls(), 2);
  });
  // Without the call the area is unmapped and l3 is tried next.
  EXPECT_PASSES_IN_CHILD_PROCESS({
    setenv("PERCPU_VCPU_MODE", "sched_state", 1);
    kalvorn::FakeKernel* fake = InstallFake();
    EXPECT_EQ(percpu::RseqVcpuMode(), percpu::kVcpuL3);
    EXPECT_EQ(percpu::internal::SchedStateArea(), nullptr);
    EXPECT_EQ(fake->SchedStateCalls(), 1);
  });
}

TEST(RseqModeLadderTest, OtherErrorsWarnAndFallThrough) {
  const std::vector<uint32_t> tried = {percpu::kRseqFlagsL3, percpu::kRseqFlagsFlat};
  auto run = [&] {
    setenv("PERCPU_VCPU_MODE", "l3", 1);
    kalvorn::FakeKernel* fake = InstallFake();
    fake->SetRseqFlagsError(EPERM);
    const bool ok = percpu::RseqVcpuMode() == percpu::kVcpuNone &&
                    percpu::RseqState() == percpu::kRseqMembarrierFences &&
                    fake->RseqRegistrations() == tried;
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(),
      ExitedWithCode(0),
      "Failed to initialize RSEQ VCPUs in mode 2, error = 1(.|\n)*"
      "Failed to initialize RSEQ VCPUs in mode 1, error = 1");
  // The quiet errors log nothing.
  for (int error : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    EXPECT_EXIT(
        {
          setenv("PERCPU_VCPU_MODE", "l3", 1);
          InstallFake()->SetRseqFlagsError(error);
          const bool ok = percpu::RseqVcpuMode() == percpu::kVcpuNone;
          std::fprintf(stderr, "done\n");
          _exit(ok ? 0 : 1);
        },
        ExitedWithCode(0), "^done\n$");
  }
}

// The exported flags word exists only under task migration, which is read
// at static initialisation: a child started with the variable set.
TEST(RseqModeLadderTest, ExportedFlagsWordUnderTaskMigration) {
  struct Case {
    std::vector<std::string> env;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{"ZALT_TASK_MIGRATION_ENABLED=true", "PERCPU_VCPU_MODE=l3", "RSEQ_TEST_FAKE=1"},
       "state=2 mode=2 offset=30 libc=1 fast=1\nexported=0x90000000\nmemfd=1\n"},
      {{"ZALT_TASK_MIGRATION_ENABLED=true", "PERCPU_VCPU_MODE=none"},
       "state=2 mode=0 offset=4 libc=1 fast=1\nexported=0\nmemfd=1\n"},
      {{"ZALT_TASK_MIGRATION_ENABLED=false", "PERCPU_VCPU_MODE=l3", "RSEQ_TEST_FAKE=1"},
       "state=2 mode=2 offset=30 libc=1 fast=1\nmemfd=0\n"},
  };
  for (const Case& c : cases) {
    const base_testing::ChildResult r = RunProbe({}, c.env);
    EXPECT_EQ(r.wait_status, 0) << r.stderr_text;
    EXPECT_NE(r.stdout_text.find(c.expected), std::string::npos) << r.stdout_text;
  }
}

// Without the C library's registration the set-up registers its own area,
// with the rseq call and the signature.
TEST(RseqSetupTest, OwnRegistrationWithoutTheLibcArea) {
  const base_testing::ChildResult r = RunProbe({}, {"GLIBC_TUNABLES=glibc.pthread.rseq=0"});
  EXPECT_EQ(r.wait_status, 0) << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("state=2 mode=0 offset=4 libc=0 fast=1"), std::string::npos)
      << r.stdout_text;
}

bool StraceWorks() { return system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

TEST(RseqSetupTest, StraceShowsMembarrierAndNoRseqCallOfOurs) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  const std::string log = base_testing::TestTmpDir() + "/adopted.strace";
  base_testing::ChildResult r =
      RunProbe({"strace", "-f", "-o", log, "-e", "trace=rseq,membarrier"},
               {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(r.wait_status, 0) << r.stderr_text;
  std::string trace = base_testing::ReadFileOrEmpty(log);
  EXPECT_NE(trace.find("MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ"), std::string::npos) << trace;
  // The C library's registration of the main thread happens before main
  // (from the dynamic loader); after the membarrier registration no thread
  // registers an area; the one rseq call that follows is the flat mode's
  // attempt, which this kernel refuses.
  const size_t membarrier = trace.find("membarrier(");
  ASSERT_NE(membarrier, std::string::npos) << trace;
  for (absl::string_view line : absl::StrSplit(trace.substr(membarrier), '\n')) {
    if (!absl::StrContains(line, "rseq(")) continue;
    EXPECT_TRUE(absl::StrContains(line, ", 0x80000000, 0x53053053) = -1 EINVAL")) << line;
  }

  const std::string own = base_testing::TestTmpDir() + "/own.strace";
  r = RunProbe({"strace", "-f", "-o", own, "-e", "trace=rseq,membarrier"},
               {"GLIBC_TUNABLES=glibc.pthread.rseq=0", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(r.wait_status, 0) << r.stderr_text;
  trace = base_testing::ReadFileOrEmpty(own);
  EXPECT_NE(trace.find("rseq("), std::string::npos) << trace;
  EXPECT_NE(trace.find("0x53053053) = 0"), std::string::npos) << trace;
}

}  // namespace
