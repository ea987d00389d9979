/*
 * Tests the mutex contention profiler and the synchronization tracer by setting their flags,
 * calling the internal recorders directly with chosen cycle counts, and reading back the profile
 * snapshot or the trace file. ProfiledWaits counts every recorded wait, evicted ones included, so
 * counts hold however the table stores them. The fixture's destructor resets every flag and clears
 * the trace and the profile, so each test starts from the same state. Tests that trace set their
 * flags through StartTracing before the first event, then read the file with TraceLines.
 */
#include "base/auxiliary/synchronization_profiling.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "base/synch_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::HasSubstr;

// Adds both counts of each snapshot entry and both evicted counts, so a wait counts whether it
// kept its own entry or was pushed out of the table.
int64_t ProfiledWaits() {
  int64_t evicted[2] = {};
  int64_t total = 0;
  for (const auto& entry : internal::ContentionProfileSnapshot(evicted)) {
    total += entry.count[0] + entry.count[1];
  }
  return total + evicted[0] + evicted[1];
}

// Restores every flag this test sets and forgets the trace file.
class SynchProfilingTest : public ::testing::Test {
 protected:
  // Runs after every test, so no flag value, trace file or profile entry carries into the next
  // one, whatever the order of tests.
  ~SynchProfilingTest() override {
    absl::SetFlag(&FLAGS_synch_profile_period, 100);
    absl::SetFlag(&FLAGS_synch_contend_trace, 0);
    absl::SetFlag(&FLAGS_synch_cv_trace, 0);
    absl::SetFlag(&FLAGS_synch_trace_to_file, false);
    absl::SetFlag(&FLAGS_synch_trace_file, std::string("quorix_synch.trace"));
    absl::SetFlag(&FLAGS_synch_stack_depth, 40);
    absl::SetFlag(&FLAGS_synch_blocked_threshold_cycles, 0);
    absl::SetFlag(&FLAGS_synch_use_stack_pointer_for_compression, false);
    internal::ResetSynchTraceForTesting();
    internal::ClearContentionProfileForTesting();
  }

  // Uses TEST_TMPDIR when set and /tmp otherwise; mkdir's result is ignored, so a directory that
  // already exists is reused.
  static std::string TmpDir(const std::string& stem) {
    const char* base = getenv("TEST_TMPDIR");
    std::string dir = std::string(base != nullptr ? base : "/tmp") + "/" + stem;
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  // Tracing to `file_name` (no "/": in the directories given).
  static void StartTracing(const std::vector<std::string>& directories,
                           const std::string& file_name) {
    // The flags are set before ApplySynchTraceFlags so that it sees them.
    absl::SetFlag(&FLAGS_synch_trace_to_file, true);
    absl::SetFlag(&FLAGS_synch_contend_trace, 1);
    absl::SetFlag(&FLAGS_synch_cv_trace, 1);
    absl::SetFlag(&FLAGS_synch_trace_file, file_name);
    ApplySynchTraceFlags(directories);
  }

  // Keeps what follows the "--- Trace: ---" marker and the one header line after it, without empty
  // lines; an unreadable file or one without the marker gives an empty list, which the callers'
  // size assertions report.
  static std::vector<std::string> TraceLines(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t at = all.find("--- Trace: ---\n");
    if (at == std::string::npos) return {};
    std::vector<std::string> lines = absl::StrSplit(all.substr(at), '\n', absl::SkipEmpty());
    lines.erase(lines.begin(), lines.begin() + 2);  // the header's two lines
    return lines;
  }
};

TEST_F(SynchProfilingTest, PeriodOneRecordsEveryContendedWait) {
  absl::SetFlag(&FLAGS_synch_profile_period, 1);
  internal::ClearContentionProfileForTesting();
  // With period 1 every call is taken, so ten calls give ten waits.
  for (int i = 0; i < 10; ++i) internal::MutexProfiler(1000 + i);
  EXPECT_EQ(ProfiledWaits(), 10);
  int64_t evicted[2] = {};
  const auto entries = internal::ContentionProfileSnapshot(evicted);
  ASSERT_EQ(entries.size(), 1u);  // one call site, one stack
  // The ten cycle counts 1000 to 1009 add up to 10 * 1000 + (0 + 1 + ... + 9) = 10045.
  EXPECT_EQ(entries[0].cycles[0], 10 * 1000 + 45);
  // Without the runtime's unwinder (this binary does not link it) the
  // stack may be short, but never longer than the table keeps.
  EXPECT_LE(entries[0].depth, internal::ContentionProfileEntry::kMaxDepth);

  // A real contended mutex reports through absl's hooks.
  absl::Mutex mu;
  mu.Lock();
  // The waiter is returned only once it is blocked on mu, so the unlock below ends a wait that
  // really contended.
  std::thread waiter = synch_testing::StartAndWaitUntilBlocked([&] { absl::MutexLock l(&mu); });
  mu.Unlock();
  waiter.join();
  // At least 11, not exactly: the ten direct calls plus this wait, and any other contended wait
  // recorded meanwhile.
  EXPECT_GE(ProfiledWaits(), 11);
}

TEST_F(SynchProfilingTest, PeriodZeroRecordsNothingAndOtherPeriodsSample) {
  absl::SetFlag(&FLAGS_synch_profile_period, 0);
  internal::ClearContentionProfileForTesting();
  for (int i = 0; i < 1000; ++i) internal::MutexProfiler(1);
  EXPECT_EQ(ProfiledWaits(), 0);
  // Many steps of the generator, its top bit set and clear: about one in
  // seven is taken.
  absl::SetFlag(&FLAGS_synch_profile_period, 7);
  for (int i = 0; i < 70000; ++i) internal::MutexProfiler(1);
  // About 70000 / 7 = 10000 samples are expected; anything strictly between half and twice that,
  // 5000 to 20000, passes.
  EXPECT_GT(ProfiledWaits(), 70000 / 7 / 2);
  EXPECT_LT(ProfiledWaits(), 70000 / 7 * 2);
}

TEST_F(SynchProfilingTest, TheTraceFileOpensInTheFirstDirectoryThatTakesIt) {
  // Only trace_missing is created, so its not-there subdirectory cannot take the file and the
  // second directory is used.
  const std::string missing = TmpDir("trace_missing") + "/not-there";
  const std::string dir = TmpDir("trace_first");
  StartTracing({missing, dir}, "first.trace");
  int object = 0;
  internal::MutexTracer("slow release", &object, 5000);
  const auto lines = TraceLines(dir + "/first.trace");
  ASSERT_EQ(lines.size(), 1u);
  // A full line: a timestamp with six decimals, the message, two spaces, the object's address, the
  // thread id, the 5000 cycles, another number, then '@' and one tab-prefixed address per frame.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(" *[0-9]+\\.[0-9]{6} slow release  obj 0x[0-9a-f]+ thread [0-9]+ 5000 "
                           "[0-9]+ @(\t0x[0-9a-f]+)+")))
      << lines[0];
  // Read again from the start to check the header itself, which TraceLines drops.
  std::ifstream in(dir + "/first.trace");
  std::string first;
  std::getline(in, first);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(first + "\n" + all, HasSubstr("--- Trace: ---\nsampling period = 1\n"));
}

TEST_F(SynchProfilingTest, NoDirectoryTakesTheFileAndTracingStops) {
  const std::string missing = TmpDir("trace_none") + "/not-there";
  StartTracing({missing}, "none.trace");
  int object = 0;
  internal::MutexTracer("slow release", &object, 5000);
  EXPECT_FALSE(std::ifstream(missing + "/none.trace").good());
}

// Two traces from one writer frame.
ABSL_ATTRIBUTE_NOINLINE void TraceTwice(const void* object) {
  // Both calls come from the same frame of a function that is not inlined, so the second is made
  // from a frame already seen.
  for (int i = 0; i < 2; ++i) internal::MutexTracer("slow release", object, 7000);
}

TEST_F(SynchProfilingTest, CompressionPrintsTheShortLineForAFrameSeenBefore) {
  const std::string dir = TmpDir("trace_compressed");
  absl::SetFlag(&FLAGS_synch_use_stack_pointer_for_compression, true);
  StartTracing({dir}, "compressed.trace");
  int object = 0;
  TraceTwice(&object);
  const auto lines = TraceLines(dir + "/compressed.trace");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("slow release  obj"));
  // The second line keeps only the timestamp, the 7000 cycles, a number and '@': no message,
  // object or addresses.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(" *[0-9]+\\.[0-9]{6} 7000 [0-9]+ @")))
      << lines[1];
}

// Recurses depth times before tracing, so the stack is deeper than any cap; not inlining keeps one
// frame per level, and the returned sum of ones shows every level ran.
ABSL_ATTRIBUTE_NOINLINE int TraceDeep(int depth, const void* object) {
  if (depth == 0) {
    internal::MutexTracer("deep", object, 9000);
    return 0;
  }
  return TraceDeep(depth - 1, object) + 1;
}

TEST_F(SynchProfilingTest, StackDepthIsCappedAtForty) {
  const std::string dir = TmpDir("trace_deep");
  absl::SetFlag(&FLAGS_synch_stack_depth, 100);
  StartTracing({dir}, "deep.trace");
  int object = 0;
  EXPECT_EQ(TraceDeep(60, &object), 60);
  const auto lines = TraceLines(dir + "/deep.trace");
  ASSERT_EQ(lines.size(), 1u);
  // Each address follows a tab, so 40 tabs means 40 frames, although the flag asked for 100 and
  // the stack is over 60 deep.
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\t'), 40);
}

TEST_F(SynchProfilingTest, WaitsBelowTheThresholdAreProfiledButNotTraced) {
  const std::string dir = TmpDir("trace_threshold");
  absl::SetFlag(&FLAGS_synch_blocked_threshold_cycles, 5000);
  absl::SetFlag(&FLAGS_synch_profile_period, 1);
  StartTracing({dir}, "threshold.trace");
  // Cleared after StartTracing, so only this test's waits are counted.
  internal::ClearContentionProfileForTesting();
  int object = 0;
  internal::MutexTracer("short", &object, 1000);
  internal::MutexProfiler(1000);
  internal::MutexTracer("long", &object, 6000);
  const auto lines = TraceLines(dir + "/threshold.trace");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" long  obj"));
  // Only the MutexProfiler call counts; the MutexTracer calls, short or long, add nothing to the
  // profile.
  EXPECT_EQ(ProfiledWaits(), 1);
}

TEST_F(SynchProfilingTest, CondVarTracesCarryATimestamp) {
  const std::string dir = TmpDir("trace_cv");
  StartTracing({dir}, "cv.trace");
  int cv = 0;
  internal::CondVarTracer("Signal", &cv);
  const auto lines = TraceLines(dir + "/cv.trace");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(" Signal  obj 0x[0-9a-f]+ thread [0-9]+ -?[0-9]+ ")))
      << lines[0];
}

std::atomic<int> g_hook_calls{0};
std::atomic<int64_t> g_hook_period{0};
// Counts calls and keeps the last period; the lock and cycles are ignored. The counters are
// globals that nothing resets.
void CountingHook(const void* lock, int64_t period, int64_t cycles) {
  g_hook_calls.fetch_add(1);
  g_hook_period.store(period);
}

TEST_F(SynchProfilingTest, HookListsHoldTwoAndReceiveSampledEvents) {
  // The recorders took the first slot of each list.
  EXPECT_TRUE(internal::AddMutexLockProfilingHook(&CountingHook));
  // The second add fails: the one slot left in the lock list is now taken.
  EXPECT_FALSE(internal::AddMutexLockProfilingHook(&CountingHook));
  absl::SetFlag(&FLAGS_synch_profile_period, 1);
  int lock = 0;
  // The lock call reaches CountingHook; the unlock call does not, as CountingHook is not yet in
  // the unlock list, so the count stays 1.
  MutexLockProfilingCaller(&lock, 10);
  MutexUnlockProfilingCaller(&lock, 10);
  EXPECT_EQ(g_hook_calls.load(), 1);
  EXPECT_EQ(g_hook_period.load(), 1);
  // The spin-lock profiler calls the unlock hooks; its own locks are left
  // alone.
  EXPECT_TRUE(internal::AddMutexUnlockProfilingHook(&CountingHook));
  // Now in the unlock list, CountingHook is reached by the spin-lock profiler, raising the count
  // to 2.
  internal::SpinLockProfiler(&lock, 10);
  EXPECT_EQ(g_hook_calls.load(), 2);
}

}  // namespace
}  // namespace base
