// Per-CPU handles and operations. The binary runs three times (see
// CMakeLists.txt): with the C library's rseq area adopted, with rseq
// disabled (lock words), and with the C library's registration turned off
// (the library registers its own area). Each run checks the same results.
#include "base/percpu.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fresh_process_test_util.h"
#include "gtest/gtest.h"

namespace {

// True only when the variable is exactly "1"; any other value, or none, leaves the choice of mode
// to the set-up.
bool RseqDisabledByEnvironment() {
  const char* v = getenv("KALVORN_API_DISABLE_RESTARTABLE_SEQUENCES");
  return v != nullptr && std::string(v) == "1";
}

// Sums relaxed loads of every CPU's slot, so it is exact only once no thread is still adding; the
// stress test joins its threads before calling it.
int64_t Sum(percpu::Handle h) {
  int64_t total = 0;
  for (int c = 0; c < percpu::NumCpus(); ++c) total += percpu::Load(h, c);
  return total;
}

// Pins the calling thread to `cpu`; false when it may not run there.
bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Fails when the cpuset excludes `cpu`, and the caller then skips that CPU; the spin below waits
  // until the scheduler has really moved the thread, so later CPU checks see `cpu`.
  if (sched_setaffinity(0, sizeof(set), &set) != 0) return false;
  while (sched_getcpu() != cpu) sched_yield();
  return true;
}

// Saves the thread's affinity on construction and puts it back on destruction, so a test that pins
// itself leaves later tests free to run on any CPU; neither call's result is checked.
class AffinityRestorer {
 public:
  AffinityRestorer() { sched_getaffinity(0, sizeof(saved_), &saved_); }
  ~AffinityRestorer() { sched_setaffinity(0, sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
};

// The state the set-up should choose: off when disabled, else as
// PERCPU_TEST_EXPECT_STATE says (under valgrind, whose rseq call fails with
// ENOSYS, 0), else membarrier fences.
int ExpectedState() {
  // One branch for each of the three runs: disabled gives kRseqOff, an explicit numeric
  // expectation comes next, and membarrier fences are the default.
  if (RseqDisabledByEnvironment()) return percpu::kRseqOff;
  const char* v = getenv("PERCPU_TEST_EXPECT_STATE");
  return v != nullptr ? atoi(v) : percpu::kRseqMembarrierFences;
}

// First in the binary: it runs the set-up with standard error captured.
TEST(PercpuModeTest, ModeFollowsTheEnvironment) {
  // The file is unlinked at once and lives only through the descriptor, so nothing is left in /tmp
  // even when an assertion returns early.
  char path[] = "/tmp/percpu_setup_XXXXXX";
  const int capture = mkstemp(path);
  ASSERT_GE(capture, 0);
  unlink(path);
  // Flushing before each dup2 keeps buffered text off the wrong descriptor; standard error goes to
  // the file only around this first registration, which runs the one-time set-up.
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(capture, STDERR_FILENO);
  const bool registered = percpu::RegisterCurrentThread();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string logged(4096, '\0');
  // pread at offset 0 reads back what was written without moving the offset, and max turns a
  // failed read (-1) into an empty string; at most 4096 bytes are compared.
  logged.resize(std::max<ssize_t>(0, pread(capture, logged.data(), logged.size(), 0)));
  close(capture);
  const char* warning = getenv("PERCPU_TEST_EXPECT_WARNING");
  if (warning != nullptr) {
    EXPECT_NE(logged.find(warning), std::string::npos) << logged;
  } else {
    EXPECT_EQ(logged, "");
  }
  EXPECT_EQ(registered, ExpectedState() != percpu::kRseqOff);
  EXPECT_EQ(percpu::RseqState(), ExpectedState());
  EXPECT_EQ(percpu::CpuIdOffset(), 4);
  EXPECT_EQ(percpu::NumCpus(), sysconf(_SC_NPROCESSORS_CONF));
}

TEST(PercpuHandleTest, RegionHolds511HandlesAndTheNextComesFromANewOne) {
  std::vector<percpu::Handle> handles;
  // Drain what is free until an allocation maps a fresh region.
  int regions = percpu::internal::RegionCount();
  // Other code may have left handles free, so allocation goes on until RegionCount moves; that
  // last handle is the first of a fresh region, at offset 8, because handles come out in ascending
  // order.
  do {
    handles.push_back(percpu::HandleAlloc());
  } while (percpu::internal::RegionCount() == regions);
  regions = percpu::internal::RegionCount();
  // Rounds down to the page start, for example base + 8 gives base.
  const uintptr_t region = handles.back() - handles.back() % percpu::kPageSize;
  std::set<uintptr_t> offsets;
  offsets.insert(handles.back() - region);
  // 510 more handles fill the region: 511 offsets from 8 to 4088 in steps of 8, and offset 0 is
  // skipped because the push loop stops at 8.
  for (int i = 1; i < percpu::kHandlesPerRegion; ++i) {
    handles.push_back(percpu::HandleAlloc());
    EXPECT_EQ(handles.back() - handles.back() % percpu::kPageSize, region);
    offsets.insert(handles.back() - region);
  }
  EXPECT_EQ(percpu::internal::RegionCount(), regions);
  // Offsets 8, 16, ..., 4088, each once; offset 0 is never handed out.
  ASSERT_EQ(offsets.size(), static_cast<size_t>(percpu::kHandlesPerRegion));
  EXPECT_EQ(*offsets.begin(), 8u);
  EXPECT_EQ(*offsets.rbegin(), 4088u);
  // The 512th comes from a new region.
  handles.push_back(percpu::HandleAlloc());
  EXPECT_EQ(percpu::internal::RegionCount(), regions + 1);
  EXPECT_NE(handles.back() - handles.back() % percpu::kPageSize, region);
  // Regions are never unmapped, so freed handles stay on the free list for later tests.
  for (percpu::Handle h : handles) percpu::HandleFree(h);
}

TEST(PercpuHandleTest, AllocationZeroesTheSlotOnEveryCpu) {
  const percpu::Handle h = percpu::HandleAlloc();
  // Writes straight through SlotAt, so reuse must clear values no operation produced.
  for (int c = 0; c < percpu::NumCpus(); ++c) *percpu::SlotAt(h, c) = 1000 + c;
  percpu::HandleFree(h);
  const percpu::Handle again = percpu::HandleAlloc();
  ASSERT_EQ(again, h);  // the free list is last in, first out
  for (int c = 0; c < percpu::NumCpus(); ++c) EXPECT_EQ(percpu::Load(again, c), 0) << c;
  percpu::HandleFree(again);
}

TEST(PercpuOpsTest, AddsLandOnTheCallingCpu) {
  AffinityRestorer restore;
  const percpu::Handle h = percpu::HandleAlloc();
  for (int cpu = 0; cpu < percpu::NumCpus(); ++cpu) {
    if (!PinTo(cpu)) continue;
    // The handle starts at 0 on every CPU, so Add sees 0 and LockedAdd then sees 5; 5 + (-2)
    // leaves 3.
    auto [at, old] = percpu::Add(h, 5);
    EXPECT_EQ(at, cpu);
    EXPECT_EQ(old, 0);
    std::tie(at, old) = percpu::LockedAdd(h, -2);
    EXPECT_EQ(at, cpu);
    EXPECT_EQ(old, 5);
    EXPECT_EQ(percpu::Load(h, cpu), 3);
    EXPECT_EQ(percpu::CurrentCpu(), cpu);
  }
  percpu::HandleFree(h);
}

TEST(PercpuOpsTest, CompareAndSwapCases) {
  AffinityRestorer restore;
  if (!PinTo(0)) GTEST_SKIP() << "cannot run on CPU 0";
  const percpu::Handle h = percpu::HandleAlloc();
  int64_t* slot = percpu::SlotAt(h, 0);
  uintptr_t guard = 7;
  struct Case {
    const char* name;
    int cpu;
    int64_t expected;
    const uintptr_t* guard;
    uintptr_t guard_value;
    int result;
    int64_t after;
  };
  // The cases run in order on one slot. "match" stores 11 over 0, and "value differs" then expects
  // 0 against 11. The guard cases expect 11 and store 11 again. With two or more CPUs, "other cpu"
  // asks for CPU 1 while pinned to 0 and gets 0, the calling CPU, with no store. With one CPU it
  // is a plain match that returns 0.
  const int other = percpu::NumCpus() > 1 ? 1 : 0;
  const Case cases[] = {
      {"match", 0, 0, nullptr, 0, 0, 11},
      {"value differs", 0, 0, nullptr, 0, -1, 11},
      {"guard holds", 0, 11, &guard, 7, 0, 11},
      {"guard differs", 0, 11, &guard, 8, -1, 11},
      {"other cpu", other, 11, nullptr, 0, other == 0 ? 0 : 0, 11},
  };
  for (const Case& c : cases) {
    const int r = percpu::LockedCompareAndSwap(c.cpu, slot, c.expected, 11, c.guard, c.guard_value);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(*slot, c.after) << c.name;
  }
  // Guard 7 matches, so the slot goes from 11 to 12 and CPU 0 is returned; guard value 6 differs,
  // so -1 comes back and the slot is unchanged.
  EXPECT_EQ(percpu::GuardedAdd(h, 1, &guard, 7), 0);
  EXPECT_EQ(percpu::GuardedAdd(h, 1, &guard, 6), -1);
  EXPECT_EQ(*slot, 12);
  percpu::HandleFree(h);
}

TEST(PercpuFenceTest, FencesReturnAndRestoreTheAffinity) {
  AffinityRestorer restore;
  cpu_set_t before, after;
  sched_getaffinity(0, sizeof(before), &before);
  // Each mode's own fences must return and the other mode's must be fatal; EXPECT_DEATH runs the
  // fatal call in a child process.
  if (ExpectedState() == percpu::kRseqOff) {
    percpu::LockWordFenceAllCpus();
    percpu::LockWordFenceCpu(0);
    EXPECT_DEATH(percpu::FenceAllCpus(), "only safe to use RSEQ's Fence in fast mode");
  } else {
    percpu::FenceAllCpus();
    percpu::FenceCpu(0);
    EXPECT_DEATH(percpu::LockWordFenceAllCpus(), "we can't do cross cpu locks with RSEQ");
  }
  percpu::FenceCpusByAffinity();
  sched_getaffinity(0, sizeof(after), &after);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

// A child confined to a cpuset of CPUs {0, 1}: the walk skips the others
// (their affinity calls fail with EINVAL) and restores the affinity.
TEST(PercpuFenceTest, AffinityWalkSkipsCpusOutsideTheCpuset) {
  if (percpu::NumCpus() < 4) GTEST_SKIP() << "needs four CPUs";
  const std::string root = "/sys/fs/cgroup/cpuset";
  const std::string dir = root + "/percpu_test_" + std::to_string(getpid());
  // Without a writable cgroup v1 cpuset hierarchy, mkdir fails and the test is skipped.
  if (mkdir(dir.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cpuset cgroup here";
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  };
  std::string mems;
  // A cpuset cgroup accepts no task until both cpus and mems are set; copying the root's mems
  // gives a valid value.
  std::ifstream(root + "/cpuset.mems") >> mems;
  const bool made = write(dir + "/cpuset.cpus", "0-1") && write(dir + "/cpuset.mems", mems);
  if (!made) {
    rmdir(dir.c_str());
    GTEST_SKIP() << "cannot configure a cpuset cgroup here";
  }
  const pid_t child = fork();
  if (child == 0) {
    std::ofstream(dir + "/tasks") << getpid() << std::endl;
    cpu_set_t three;
    CPU_ZERO(&three);
    CPU_SET(3, &three);
    // Exit status 2 means the confinement did not take: CPU 3 must be refused with EINVAL, the
    // error FenceCpusByAffinity skips over.
    if (sched_setaffinity(0, sizeof(three), &three) == 0 || errno != EINVAL) _exit(2);
    cpu_set_t before, after;
    sched_getaffinity(0, sizeof(before), &before);
    percpu::FenceCpusByAffinity();
    sched_getaffinity(0, sizeof(after), &after);
    _exit(CPU_EQUAL(&before, &after) ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The child has already exited, so the cgroup is empty and can be removed before the status is
  // checked.
  rmdir(dir.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Threads add while moving themselves between CPUs: no add is lost.
TEST(PercpuStressTest, IncrementsWhileMigratingSumExactly) {
  const percpu::Handle h = percpu::HandleAlloc();
  constexpr int kThreads = 8;
  constexpr int kMaxAddsPerThread = 200000;
  // Checked every 1000 adds, the deadline bounds the run on slow machines; `mine` counts only the
  // adds actually made.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int64_t> expected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int64_t mine = 0;
      for (int i = 0; i < kMaxAddsPerThread; ++i) {
        if (i % 1000 == 0) {
          if (std::chrono::steady_clock::now() > deadline) break;
          cpu_set_t set;
          CPU_ZERO(&set);
          // Every 1000 adds each thread moves on one CPU, offset by t so the threads spread out;
          // if the move fails, the thread stays where it was.
          CPU_SET((t + i / 1000) % percpu::NumCpus(), &set);
          sched_setaffinity(0, sizeof(set), &set);  // may fail outside the cpuset
        }
        // Alternating mixes both paths on the same slots; with rseq on, LockedAdd becomes an Add.
        if (i % 2 == 0) {
          percpu::Add(h, 3);
        } else {
          percpu::LockedAdd(h, -1);
        }
        mine += i % 2 == 0 ? 3 : -1;
      }
      expected.fetch_add(mine);
    });
  }
  for (std::thread& t : threads) t.join();
  // Exact equality shows no add was lost or doubled while threads migrated.
  EXPECT_EQ(Sum(h), expected.load());
  percpu::HandleFree(h);
}

}  // namespace
