// Per-CPU operations: handles (one 8-byte slot per CPU), adds and
// compare-and-swaps on the calling CPU's slot, and fences that make other
// CPUs leave their critical sections.
//
// A registered thread (kalvorn/api/base/rseq.h) runs the operations as
// restartable sequences: no lock, no system call. When rseq is off every
// CPU has a lock word, taken with all signals blocked.
//
//   percpu::Handle h = percpu::HandleAlloc();      // zero on every CPU
//   percpu::Add(h, 1);                              // this CPU's slot
//   int64_t total = 0;
//   for (int c = 0; c < percpu::NumCpus(); ++c) total += percpu::Load(h, c);
//
// Slots of one handle are 4 KiB apart, so CPUs never share a cache line.
// A value may be added on one CPU and subtracted on another: only sums over
// CPUs are meaningful for such counters.
//
// Thread-safety: every function may be called from any thread; a slot is
// changed only by a thread on its CPU (inside a critical section or under
// the CPU's lock word).
#ifndef BASE_PERCPU_H_
#define BASE_PERCPU_H_

#include <sched.h>

#include <cstdint>
#include <utility>

#include "kalvorn/api/base/rseq.h"

namespace percpu {

// A slot offset within a region, as the address of CPU 0's slot; CPU c's
// value lives 4096 × c bytes further.
using Handle = uintptr_t;

inline constexpr int kPageSize = 4096;
inline constexpr int kHandlesPerRegion = 511;

// The slot of `handle` on `cpu`. REQUIRES: 0 <= cpu < NumCpus().
inline int64_t* SlotAt(Handle handle, int cpu) {
  return reinterpret_cast<int64_t*>(handle + static_cast<uintptr_t>(cpu) * kPageSize);
}
// Reads CPU `cpu`'s value (relaxed).
int64_t Load(Handle handle, int cpu);

// A free handle, zeroed on every CPU. A region of NumCpus() pages, named
// "percpu_handle_region", is mapped when none is free. Never fails (the
// mapping's failure is fatal).
Handle HandleAlloc();
// Gives `handle` back. REQUIRES: from HandleAlloc, not freed yet.
void HandleFree(Handle handle);

// Adds `delta` to the calling CPU's slot; returns the CPU and the old
// value.
std::pair<int, int64_t> Add(Handle handle, int64_t delta);

// Adds `delta` to the calling CPU's slot of `handle` only while *guard
// equals `guard_value`; returns the CPU, or -1 when the guard differed.
int GuardedAdd(Handle handle, int64_t delta, const uintptr_t* guard, uintptr_t guard_value);

// Adds under the calling CPU's lock word (as Add, when rseq is on).
std::pair<int, int64_t> LockedAdd(Handle handle, int64_t delta);

// When the calling thread runs on `cpu`, (no guard, or *guard ==
// guard_value) and *location == expected: stores desired and returns cpu.
// Otherwise returns -1, or the calling thread's CPU when that is not `cpu`.
int LockedCompareAndSwap(int cpu, int64_t* location, int64_t expected, int64_t desired,
                         const uintptr_t* guard = nullptr, uintptr_t guard_value = 0);

// After return, every critical section that was running on the CPUs
// concerned has ended or restarted. Fatal when rseq is off (use the
// lock-word fences below).
void FenceAllCpus();
void FenceCpu(int cpu);

// The fences of the lock-word mode: take and release every CPU's (or one
// CPU's) lock word. Fatal from a registered thread.
void LockWordFenceAllCpus();
void LockWordFenceCpu(int cpu);

// The fence without membarrier: moves the calling thread over every CPU of
// `set` (all when null) that the cpuset allows, then restores its affinity.
void FenceCpusByAffinity(const cpu_set_t* set = nullptr);

namespace internal {
// The regions mapped so far (tests).
int RegionCount();
}  // namespace internal

}  // namespace percpu

#endif  // BASE_PERCPU_H_
