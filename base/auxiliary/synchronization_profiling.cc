/*
 * Hooks into absl's mutex, spin-lock and condition-variable slow paths before main. Each event is
 * sampled with a shift-register generator, and the sampled stacks are recorded in a fixed hashed
 * table, written as text lines to a trace file, or passed to short lock and unlock hook lists.
 * Flag values are copied into atomics by OnUpdate callbacks so that the hooks read them without
 * the flags library. Three spin locks guard the table, the trace state and the hook lists. Nothing
 * is traced until ApplySynchTraceFlags has installed the trace directories, and the file itself is
 * opened at the first traced event after that.
 */
#include "base/auxiliary/synchronization_profiling.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "absl/base/const_init.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/debugging/stacktrace.h"
#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/examine_stack.h"
#include "base/log_escape.h"
#include "base/new_file.h"
#include "base/raw_syscall.h"

// The memory map writer and the tracing-marker switch live in the base
// runtime, which itself sits on top of the library that holds this file:
// bound weakly, they are present in every program that runs the runtime,
// and a program without it traces without the memory map and the markers.
void DumpMemoryMap(StackTraceWriter writer, void* argument) __attribute__((weak));
bool RpcAddTrelvikAnnotations() __attribute__((weak));

namespace {

// The working copies of the flags, read by the hooks without the flags
// library (which takes locks).
std::atomic<int32_t> g_profile_period{100};
// The initial values equal the flags' defaults.
std::atomic<int32_t> g_contend_trace{0};
std::atomic<int32_t> g_cv_trace{0};
std::atomic<bool> g_trace_to_file{false};
std::atomic<int32_t> g_stack_depth{40};
std::atomic<int32_t> g_blocked_threshold{0};
std::atomic<bool> g_compress{false};

// Guards the trace file, its name, the directories and the table of
// recently printed frames.
ABSL_CONST_INIT absl::base_internal::SpinLock g_trace_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
// Guards the contention profile table.
ABSL_CONST_INIT absl::base_internal::SpinLock g_profile_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
// Guards the two hook lists.
ABSL_CONST_INIT absl::base_internal::SpinLock g_hooks_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);

// Null means no update has run yet; OpenTraceFileLocked then uses the default name.
std::string* g_trace_file_name = nullptr;  // guarded by g_trace_lock
// The copy is made before the lock is taken and the old string is freed after it is released, so
// no allocation happens while g_trace_lock is held.
void SetTraceFileName(const std::string& name) {
  auto* const copy = new std::string(name);
  std::string* old;
  {
    absl::base_internal::SpinLockHolder hold(&g_trace_lock);
    old = g_trace_file_name;
    g_trace_file_name = copy;
  }
  delete old;
}

}  // namespace

ABSL_FLAG(int32_t, synch_profile_period, 100,
          "if non-zero, collect contended mutex and spinlock stack traces at random with "
          "probability 1/synch_profile_period")
    .OnUpdate([] { g_profile_period.store(absl::GetFlag(FLAGS_synch_profile_period)); });
ABSL_FLAG(int32_t, synch_contend_trace, 0,
          "if non-zero, trace contended mutex operations at random with probability "
          "1/synch_contend_trace")
    .OnUpdate([] { g_contend_trace.store(absl::GetFlag(FLAGS_synch_contend_trace)); });
ABSL_FLAG(int32_t, synch_cv_trace, 0,
          "if non-zero, trace CondVar operations at random with probability 1/synch_cv_trace")
    .OnUpdate([] { g_cv_trace.store(absl::GetFlag(FLAGS_synch_cv_trace)); });
// A new name only takes effect while no trace file is open, because OpenTraceFileLocked reads it
// only when g_trace_file is null.
ABSL_FLAG(std::string, synch_trace_file, "quorix_synch.trace",
          "trace file name for synch_contend_trace and synch_cv_trace. If path is not "
          "specified, it will be created in logging directories.")
    .OnUpdate([] { SetTraceFileName(absl::GetFlag(FLAGS_synch_trace_file)); });
ABSL_FLAG(bool, synch_trace_to_file, false, "enable tracing to file")
    .OnUpdate([] { g_trace_to_file.store(absl::GetFlag(FLAGS_synch_trace_to_file)); });
ABSL_FLAG(int32_t, synch_stack_depth, 40,
          "on contention, output the top synch_stack_depth activiation records.  Regardless of "
          "the requested synch_stack_depth, never output more than 40.")
    .OnUpdate([] { g_stack_depth.store(absl::GetFlag(FLAGS_synch_stack_depth)); });
// MutexTracer skips waits less than or equal to this value, so the default of 0 skips only
// non-positive waits.
ABSL_FLAG(int32_t, synch_blocked_threshold_cycles, 0,
          "do not output traces for blocked time less than synch_blocked_threshold_cycles.")
    .OnUpdate([] {
      g_blocked_threshold.store(absl::GetFlag(FLAGS_synch_blocked_threshold_cycles));
    });
ABSL_FLAG(bool, synch_use_stack_pointer_for_compression, false,
          "if true, don't output a stack trace if it has a stack pointer for which we have "
          "already outputted the trace.")
    .OnUpdate([] { g_compress.store(absl::GetFlag(FLAGS_synch_use_stack_pointer_for_compression)); });

namespace base {
namespace {

constexpr int kMaxTraceDepth = 40;
// This must be a power of two, because the bucket index is masked with kBuckets - 1 (127).
constexpr int kBuckets = 128;
constexpr int kEntriesPerBucket = 8;
// With four ways per set, set indices are multiples of 4 from 0 to 252, so set + way always stays
// below 256.
constexpr int kRecentFrames = 256;

// ---------------------------------------------------------------------------
// Sampling. A shift-register generator per half; its state is advanced
// without a lock (a lost update only changes which event is sampled).
// Unsigned arithmetic: the state's top bit is the feedback bit.

std::atomic<uint32_t> g_trace_generator{1};
std::atomic<uint32_t> g_profile_generator{1};

// A period of 0 or less disables sampling, and a period of 1 samples every call. A nonzero state
// never becomes zero, because when the top bit shifts out the XOR sets the low bits. Example: from
// state 1 the next state is 2, and 2 % 100 != 0, so the event is not sampled.
bool Sample(std::atomic<uint32_t>* generator, int32_t period) {
  if (period <= 0) return false;
  const uint32_t c = generator->load(std::memory_order_relaxed);
  const uint32_t next = (c << 1) ^ ((c & 0x80000000u) != 0 ? 0x400007u : 0u);
  generator->store(next, std::memory_order_relaxed);
  return next % static_cast<uint32_t>(period) == 0;
}

// ---------------------------------------------------------------------------
// The contention profile.

using internal::ContentionProfileEntry;
ContentionProfileEntry g_table[kBuckets][kEntriesPerBucket];  // guarded by g_profile_lock
int64_t g_evicted_cycles[2] = {};                              // guarded by g_profile_lock
int64_t g_evicted_count[2] = {};                               // guarded by g_profile_lock

std::atomic<const void* (*)()> g_stats_root_reader{nullptr};

// Captures up to 16 frames, skipping 2, and hashes them into one of 128 buckets. It adds the wait
// to a matching entry, or else replaces a victim. pair selects the counters for waits inside or
// outside a stats root.
ABSL_ATTRIBUTE_NOINLINE void RecordContentionProfile(int64_t wait_cycles) {
  void* pcs[ContentionProfileEntry::kMaxDepth];
  const int depth = absl::GetStackTrace(pcs, ContentionProfileEntry::kMaxDepth, 2);
  const int pair = internal::GetStatsRootIdentifier() != nullptr ? 1 : 0;
  uint64_t hash = static_cast<uint64_t>(depth);
  for (int i = 0; i < depth; ++i) {
    hash = (hash ^ reinterpret_cast<uintptr_t>(pcs[i])) * 0x9e3779b97f4a7c15ull;
  }
  // The XOR of 7-bit shifts folds all 64 bits of the hash into the 7 bits kept by the mask.
  const int bucket = static_cast<int>((hash ^ (hash >> 7) ^ (hash >> 14) ^ (hash >> 21) ^
                                       (hash >> 28) ^ (hash >> 35) ^ (hash >> 42) ^
                                       (hash >> 49) ^ (hash >> 56)) &
                                      (kBuckets - 1));
  // TryLock never spins, which keeps this routine usable from inside another lock's slow path.
  if (!g_profile_lock.TryLock()) return;  // busy: the sample is dropped
  ContentionProfileEntry* const entries = g_table[bucket];
  ContentionProfileEntry* victim = nullptr;
  for (int i = 0; i < kEntriesPerBucket; ++i) {
    ContentionProfileEntry& entry = entries[i];
    // The non-empty test keeps a cleared slot from matching a zero-depth stack, since memcmp of 0
    // bytes always reports equality.
    if (entry.depth == depth && entry.count[0] + entry.count[1] != 0 &&
        memcmp(entry.pcs, pcs, sizeof(void*) * static_cast<size_t>(depth)) == 0) {
      entry.cycles[pair] += wait_cycles;
      entry.count[pair] += 1;
      g_profile_lock.Unlock();
      return;
    }
    const bool empty = entry.count[0] + entry.count[1] == 0;
    // The victim starts as the first slot. It moves to an empty slot or to one with fewer total
    // cycles, and once it is empty it stays. The loop still runs to the end, because a matching
    // entry may lie further on.
    if (victim == nullptr) {
      victim = &entry;
    } else {
      const bool victim_empty = victim->count[0] + victim->count[1] == 0;
      if (!victim_empty &&
          (empty || entry.cycles[0] + entry.cycles[1] < victim->cycles[0] + victim->cycles[1])) {
        victim = &entry;
      }
    }
  }
  // The victim's totals are kept in the evicted counters; an empty victim adds zeros.
  for (int p = 0; p < 2; ++p) {
    g_evicted_cycles[p] += victim->cycles[p];
    g_evicted_count[p] += victim->count[p];
  }
  *victim = ContentionProfileEntry();
  victim->depth = depth;
  memcpy(victim->pcs, pcs, sizeof(void*) * static_cast<size_t>(depth));
  victim->cycles[pair] = wait_cycles;
  victim->count[pair] = 1;
  g_profile_lock.Unlock();
}

// ---------------------------------------------------------------------------
// The hook lists.

internal::MutexProfilingHook g_lock_hooks[2] = {};    // guarded by g_hooks_lock
internal::MutexProfilingHook g_unlock_hooks[2] = {};  // guarded by g_hooks_lock

// Fills the first null slot. The registration at the end of this file takes one slot in each list.
bool AddHook(internal::MutexProfilingHook* list, internal::MutexProfilingHook hook) {
  absl::base_internal::SpinLockHolder hold(&g_hooks_lock);
  for (int i = 0; i < 2; ++i) {
    if (list[i] == nullptr) {
      list[i] = hook;
      return true;
    }
  }
  return false;
}

// The hooks are copied under the lock and called after it is released. A hook can therefore take
// locks, including g_hooks_lock through AddHook, without deadlocking.
void CallHooks(internal::MutexProfilingHook* list, const void* lock, int64_t period,
               int64_t cycles) {
  internal::MutexProfilingHook hooks[2];
  {
    absl::base_internal::SpinLockHolder hold(&g_hooks_lock);
    hooks[0] = list[0];
    hooks[1] = list[1];
  }
  for (internal::MutexProfilingHook hook : hooks) {
    if (hook != nullptr) hook(lock, period, cycles);
  }
}

// ---------------------------------------------------------------------------
// The trace file.

std::vector<std::string>* g_trace_directories = nullptr;  // guarded by g_trace_lock
FILE* g_trace_file = nullptr;                             // guarded by g_trace_lock
// 0 marks an empty slot in the 4-way sets of stack frames already printed.
uintptr_t g_recent_frames[kRecentFrames] = {};            // guarded by g_trace_lock

// Adapts fputs to the StackTraceWriter signature, passing the FILE through the void pointer.
void WriteMapLine(const char* text, void* file) { fputs(text, static_cast<FILE*>(file)); }

// Opens the trace file; false (tracing switched off) when no place takes it.
bool OpenTraceFileLocked() {
  // Precondition: g_trace_directories is not null, which WriteTraceLine checks before calling
  // this.
  const std::string name = g_trace_file_name != nullptr ? *g_trace_file_name
                                                        : std::string("quorix_synch.trace");
  // The trace (with the memory map) goes only into a file created here:
  // a link or another user's file planted at the name is left alone and
  // the open fails with EEXIST; the process's own earlier trace is
  // replaced by a new file renamed over it.
  auto try_open = [](const std::string& path) {
    const long fd = quorix::OpenNewFileInPlace(path.c_str(), 0666);
    FILE* const file = quorix_raw::RawFailed(fd) ? nullptr : fdopen(static_cast<int>(fd), "w");
    if (file == nullptr) {
      // A failed open returns the negated errno in fd; a failed fdopen leaves it in errno and the
      // descriptor still open, so it is closed here.
      const int error = quorix_raw::RawFailed(fd) ? static_cast<int>(-fd) : errno;
      if (!quorix_raw::RawFailed(fd)) close(static_cast<int>(fd));
      char escaped[1024];
      fprintf(stderr, "synchronization.cc: failed to open trace file %s, errno %d\n",
              base_logging::LogEscapedInto(path, escaped, sizeof(escaped)), error);
    }
    return file;
  };
  // A name containing "/" is used as it stands. Otherwise the directories are tried in order and
  // the first success wins; an empty list opens nothing.
  if (name.find('/') != std::string::npos) {
    g_trace_file = try_open(name);
  } else {
    for (const std::string& directory : *g_trace_directories) {
      g_trace_file = try_open(directory + "/" + name);
      if (g_trace_file != nullptr) break;
    }
  }
  if (g_trace_file == nullptr) {
    // Clearing the atomic makes MutexTracer and CondVarTracer return at their first check, so a
    // failed open is not retried on every event.
    g_trace_to_file.store(false, std::memory_order_relaxed);
    return false;
  }
  if (DumpMemoryMap != nullptr) DumpMemoryMap(&WriteMapLine, g_trace_file);
  // The period printed is the larger of the mutex and condition-variable trace periods.
  fprintf(g_trace_file, "--- Trace: ---\nsampling period = %d\n",
          std::max(g_contend_trace.load(std::memory_order_relaxed),
                   g_cv_trace.load(std::memory_order_relaxed)));
  return true;
}

ABSL_ATTRIBUTE_NOINLINE void WriteTraceLine(const char* message, const void* object,
                                            int64_t cycles) {
  // The whole line, including the lazy open, is written under g_trace_lock, so lines from
  // different threads never interleave.
  absl::base_internal::SpinLockHolder hold(&g_trace_lock);
  // Nothing is written until ApplySynchTraceFlags has installed the directories.
  if (g_trace_directories == nullptr) return;
  if (g_trace_file == nullptr && !OpenTraceFileLocked()) return;
  const double t = static_cast<double>(absl::GetCurrentTimeNanos()) * 1e-9;
  if (RpcAddTrelvikAnnotations != nullptr && RpcAddTrelvikAnnotations()) {
    // Markers for the kernel trace: the system calls' arguments carry them.
    ::syscall(SYS_getppid, 9999);
    ::syscall(SYS_getpid, static_cast<long>(std::llround(t * 1000000.0) % 1000000));
  }
  const int depth = std::min(g_stack_depth.load(std::memory_order_relaxed), kMaxTraceDepth);
  // This noinline function's frame address serves as the compression key for the stack pointer.
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (g_compress.load(std::memory_order_relaxed)) {
    // Only the low 6 bits of the mixed value survive * 4 % 256. If they are 8, the set is ways 32
    // to 35.
    const size_t set = ((frame ^ (frame >> 16)) * 4) % kRecentFrames;
    bool found = false;
    int empty = -1;
    for (int way = 0; way < 4; ++way) {
      if (g_recent_frames[set + way] == frame) found = true;
      if (g_recent_frames[set + way] == 0 && empty < 0) empty = way;
    }
    // A frame already seen prints a short line with the time, cycles and frame, but no stack.
    if (found) {
      fprintf(g_trace_file, "%17.6f %d %u @\n", t, static_cast<int>(cycles),
              static_cast<uint32_t>(frame));
      fflush(g_trace_file);
      return;
    }
    // If no way is empty, the low two bits of the cycle counter pick the way to overwrite.
    const int way = empty >= 0 ? empty
                               : static_cast<int>(absl::base_internal::CycleClock::Now() & 3);
    g_recent_frames[set + way] = frame;
  }
  // The thread id, cycles and frame are truncated to 32 bits for printing.
  fprintf(g_trace_file, "%17.6f %s  obj %p thread %u %d %u @", t, message, object,
          static_cast<uint32_t>(pthread_self()), static_cast<int>(cycles),
          static_cast<uint32_t>(frame));
  void* pcs[kMaxTraceDepth];
  const int captured = depth > 0 ? absl::GetStackTrace(pcs, depth, 1) : 0;
  for (int i = 0; i < captured; ++i) fprintf(g_trace_file, "\t%p", pcs[i]);
  fputs("\n", g_trace_file);
  // Each line reaches the file at once: a trace is read after a hang or a
  // crash as often as after a clean exit.
  fflush(g_trace_file);
}

// Contention on this file's own spin locks is ignored. Tracing or profiling it would re-enter the
// code that holds those locks.
bool IsOwnLock(const void* lock) {
  return lock == &g_trace_lock || lock == &g_profile_lock || lock == &g_hooks_lock;
}

// The cycle counter as a timestamp.
int64_t CycleTimestamp() { return absl::base_internal::CycleClock::Now(); }

}  // namespace

// The wait is only recorded if MutexProfiler samples it.
void SubmitMutexProfileData(int64_t wait_cycles) { internal::MutexProfiler(wait_cycles); }

// The lock and unlock callers share the profile generator, and they pass the period on to each
// hook.
void MutexLockProfilingCaller(const void* lock, int64_t wait_cycles) {
  const int32_t period = g_profile_period.load(std::memory_order_relaxed);
  if (!Sample(&g_profile_generator, period)) return;
  CallHooks(g_lock_hooks, lock, period, wait_cycles);
}

void MutexUnlockProfilingCaller(const void* lock, int64_t hold_cycles) {
  const int32_t period = g_profile_period.load(std::memory_order_relaxed);
  if (!Sample(&g_profile_generator, period)) return;
  CallHooks(g_unlock_hooks, lock, period, hold_cycles);
}

// These recorders do nothing; registering them below fills one slot in each hook list.
void RecordMutexLockProfileData(const void* /*lock*/, int64_t /*period*/, int64_t /*cycles*/) {}
void RecordMutexUnlockProfileData(const void* /*lock*/, int64_t /*period*/, int64_t /*cycles*/) {}

// Returns without installing anything when tracing is off or the name flag was explicitly set
// empty; a null name means the default name. The vector is copied before the lock is taken and the
// old one is freed after it is released. An already open file is not reopened.
void ApplySynchTraceFlags(const std::vector<std::string>& directories) {
  bool name_empty;
  {
    absl::base_internal::SpinLockHolder hold(&g_trace_lock);
    name_empty = g_trace_file_name != nullptr && g_trace_file_name->empty();
  }
  if (!g_trace_to_file.load(std::memory_order_relaxed) || name_empty) return;
  auto* const copy = new std::vector<std::string>(directories);
  std::vector<std::string>* old;
  {
    absl::base_internal::SpinLockHolder hold(&g_trace_lock);
    old = g_trace_directories;
    g_trace_directories = copy;
  }
  delete old;
}

namespace internal {

bool AddMutexLockProfilingHook(MutexProfilingHook hook) { return AddHook(g_lock_hooks, hook); }
bool AddMutexUnlockProfilingHook(MutexProfilingHook hook) {
  return AddHook(g_unlock_hooks, hook);
}

const void* GetStatsRootIdentifier() {
  // acquire pairs with the release store in SetStatsRootIdentifierReader. With no reader the
  // result is null, and waits count under pair 0.
  const void* (*reader)() = g_stats_root_reader.load(std::memory_order_acquire);
  return reader != nullptr ? reader() : nullptr;
}

void SetStatsRootIdentifierReader(const void* (*reader)()) {
  g_stats_root_reader.store(reader, std::memory_order_release);
}

void MutexProfiler(int64_t wait_cycles) {
  if (Sample(&g_profile_generator, g_profile_period.load(std::memory_order_relaxed))) {
    RecordContentionProfile(wait_cycles);
  }
}

// The cheap checks run first. The generator advances only for events that are above the threshold.
void MutexTracer(const char* message, const void* object, int64_t wait_cycles) {
  if (!g_trace_to_file.load(std::memory_order_relaxed)) return;
  if (wait_cycles <= g_blocked_threshold.load(std::memory_order_relaxed)) return;
  if (!Sample(&g_trace_generator, g_contend_trace.load(std::memory_order_relaxed))) return;
  WriteTraceLine(message, object, wait_cycles);
}

void CondVarTracer(const char* message, const void* condition_variable) {
  if (!g_trace_to_file.load(std::memory_order_relaxed)) return;
  if (!Sample(&g_trace_generator, g_cv_trace.load(std::memory_order_relaxed))) return;
  // Condition-variable events carry no wait, so the cycles field holds half the cycle counter.
  WriteTraceLine(message, condition_variable, CycleTimestamp() / 2);
}

// A slow spin-lock release is traced and profiled on separate generators. Its sampled event then
// goes to the unlock hooks, not the lock hooks.
void SpinLockProfiler(const void* lock, int64_t wait_cycles) {
  if (IsOwnLock(lock)) return;
  MutexTracer("slow release", lock, wait_cycles);
  const int32_t period = g_profile_period.load(std::memory_order_relaxed);
  if (!Sample(&g_profile_generator, period)) return;
  RecordContentionProfile(wait_cycles);
  CallHooks(g_unlock_hooks, lock, period, wait_cycles);
}

std::vector<ContentionProfileEntry> ContentionProfileSnapshot(int64_t evicted_count[2]) {
  std::vector<ContentionProfileEntry> entries;
  // The space for all 1024 entries is reserved before the lock is taken, so push_back never
  // allocates while the spin lock is held.
  entries.reserve(kBuckets * kEntriesPerBucket);
  absl::base_internal::SpinLockHolder hold(&g_profile_lock);
  for (auto& bucket : g_table) {
    for (const ContentionProfileEntry& entry : bucket) {
      if (entry.count[0] + entry.count[1] != 0) entries.push_back(entry);
    }
  }
  evicted_count[0] = g_evicted_count[0];
  evicted_count[1] = g_evicted_count[1];
  return entries;
}

void ClearContentionProfileForTesting() {
  absl::base_internal::SpinLockHolder hold(&g_profile_lock);
  for (auto& bucket : g_table) {
    for (ContentionProfileEntry& entry : bucket) entry = ContentionProfileEntry();
  }
  g_evicted_cycles[0] = g_evicted_cycles[1] = 0;
  g_evicted_count[0] = g_evicted_count[1] = 0;
}

// This leaves g_trace_to_file and the file name unchanged. With the directories deleted,
// WriteTraceLine writes nothing until ApplySynchTraceFlags runs again.
void ResetSynchTraceForTesting() {
  absl::base_internal::SpinLockHolder hold(&g_trace_lock);
  if (g_trace_file != nullptr) fclose(g_trace_file);
  g_trace_file = nullptr;
  delete g_trace_directories;
  g_trace_directories = nullptr;
  for (uintptr_t& frame : g_recent_frames) frame = 0;
}

}  // namespace internal

namespace {

// Registered before main, in every program (base/synch_hooks.cc names
// this object so that it is always linked).
const bool g_hooks_registered = [] {
  // Runs during static initialisation. Each recorder must find a free hook slot, or the process
  // dies with a fatal raw log.
  absl::base_internal::RegisterSpinLockProfiler(&internal::SpinLockProfiler);
  absl::RegisterMutexProfiler(&internal::MutexProfiler);
  absl::RegisterMutexTracer(&internal::MutexTracer);
  absl::RegisterCondVarTracer(&internal::CondVarTracer);
  if (!internal::AddMutexLockProfilingHook(&base::RecordMutexLockProfileData)) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "base::internal::AddMutexLockProfilingHook( &base::RecordMutexLockProfileData)",
                 "Failed to add lock hook");
  }
  if (!internal::AddMutexUnlockProfilingHook(&base::RecordMutexUnlockProfileData)) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "base::internal::AddMutexUnlockProfilingHook( &base::RecordMutexUnlockProfileData)",
                 "Failed to add unlock hook");
  }
  return true;
}();

}  // namespace

// Named by base/synch_hooks.cc, which every program links whole.
extern const bool kSynchronizationProfilingLinked = g_hooks_registered;

}  // namespace base
