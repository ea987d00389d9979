// Synchronization profiling: contention on the mutexes, condition
// variables and spin locks of the mutex library (absl) and of the
// runtime's own locks, sampled at random.
//
// Two halves:
// - the contention profile, on by default: one contended wait in
//   --synch_profile_period has its call stack (16 frames) recorded in a
//   fixed table of 128 buckets of 8 stacks with their wait cycles and counts;
// - the contention trace, off by default: with --synch_trace_to_file, one
//   contended mutex operation in --synch_contend_trace and one condition
//   variable operation in --synch_cv_trace are written as text lines with
//   their stacks to a trace file (--synch_trace_file, in the first log
//   directory that accepts it unless the name has a "/"). The file is opened
//   at the first traced event; it begins with the memory map and
//   "--- Trace: ---\nsampling period = N\n".
//
// The hooks are registered with absl before main. The runtime's own locks
// (the combining lock, the futex domain) report through the three entry
// points below. Two short lists of lock and unlock hooks receive the
// sampled lock and unlock events.
//
// Thread-safety: every function may be called from any thread, inside any
// lock's slow path: nothing here blocks or uses the mutex library; the
// table, trace and hook-list locks are spin locks, and a sample that finds
// the table busy is dropped.
#ifndef BASE_AUXILIARY_SYNCHRONIZATION_PROFILING_H_
#define BASE_AUXILIARY_SYNCHRONIZATION_PROFILING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(int32_t, synch_profile_period);
ABSL_DECLARE_FLAG(int32_t, synch_contend_trace);
ABSL_DECLARE_FLAG(int32_t, synch_cv_trace);
ABSL_DECLARE_FLAG(std::string, synch_trace_file);
ABSL_DECLARE_FLAG(bool, synch_trace_to_file);
ABSL_DECLARE_FLAG(int32_t, synch_stack_depth);
ABSL_DECLARE_FLAG(int32_t, synch_blocked_threshold_cycles);
ABSL_DECLARE_FLAG(bool, synch_use_stack_pointer_for_compression);

namespace base {

// The mutex profiler: a contended acquisition waited `wait_cycles` (CPU
// cycle-counter ticks).
void SubmitMutexProfileData(int64_t wait_cycles);

// The lock-profiling caller: `lock` was acquired after `wait_cycles`.
void MutexLockProfilingCaller(const void* lock, int64_t wait_cycles);

// The unlock-profiling caller: `lock` is released after being held
// `hold_cycles`.
void MutexUnlockProfilingCaller(const void* lock, int64_t hold_cycles);

// The hooks' recorders for a mutex profiler's collections; none is
// installed in this program, so they return at once.
void RecordMutexLockProfileData(const void* lock, int64_t period, int64_t cycles);
void RecordMutexUnlockProfileData(const void* lock, int64_t period, int64_t cycles);

// Called once the log directories are known (the logging set-up hands them
// over through SetContentionTraceDirectories, thread/contention_trace.h):
// when tracing is on and --synch_trace_file is not empty, they become the
// directories the trace file may go to.
void ApplySynchTraceFlags(const std::vector<std::string>& directories);

namespace internal {

// A lock or unlock hook: (lock, sampling period, cycles).
using MutexProfilingHook = void (*)(const void* lock, int64_t period, int64_t cycles);
// Append to the two-entry lists; false when the list is full.
bool AddMutexLockProfilingHook(MutexProfilingHook hook);
bool AddMutexUnlockProfilingHook(MutexProfilingHook hook);

// The identifier of the current execution context's stats root, or null.
// The execution context (base/context.h) registers the reader.
const void* GetStatsRootIdentifier();
void SetStatsRootIdentifierReader(const void* (*reader)());

// The hooks registered with absl, callable directly (tests).
void MutexProfiler(int64_t wait_cycles);
void MutexTracer(const char* message, const void* object, int64_t wait_cycles);
void CondVarTracer(const char* message, const void* condition_variable);
void SpinLockProfiler(const void* lock, int64_t wait_cycles);

// One stack of the contention profile.
struct ContentionProfileEntry {
  static constexpr int kMaxDepth = 16;
  int32_t depth = 0;
  void* pcs[kMaxDepth] = {};
  // [0]: waits outside any stats root, [1]: waits inside one.
  int64_t cycles[2] = {};
  int64_t count[2] = {};
};
// A copy of the table's used entries, and the totals of evicted ones
// (tests; allocates, so not from a lock's slow path).
std::vector<ContentionProfileEntry> ContentionProfileSnapshot(int64_t evicted_count[2]);
void ClearContentionProfileForTesting();

// Closes the trace file and forgets the trace directories, so that the
// next traced event opens a new file (tests).
void ResetSynchTraceForTesting();

}  // namespace internal
}  // namespace base

#endif  // BASE_AUXILIARY_SYNCHRONIZATION_PROFILING_H_
