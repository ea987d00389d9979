#include "base/percpu.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/spinlock_wait.h"
#include "absl/time/time.h"
#include "base/sleep.h"

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#define PR_SET_VMA_ANON_NAME 0
#endif

namespace percpu {
namespace {

// The critical sections. Each is described to the kernel by a 32-byte
// descriptor in __rseq_cs (version, flags, start, length, abort) listed in
// __rseq_cs_ptr_array; the signature sits right before the abort label,
// which starts the section over. The CPU number is read as 16 bits at
// `cpu_offset` (the low half of cpu_id at 4, or the virtual CPU at 30).
#define PERCPU_RSEQ_PROLOGUE                       \
  ".pushsection __rseq_cs, \"aw\"\n\t"              \
  ".balign 32\n\t"                                  \
  "3:\n\t"                                          \
  ".long 0x0, 0x0\n\t"                              \
  ".quad 1f, 2f - 1f, 4f\n\t"                       \
  ".popsection\n\t"                                 \
  ".pushsection __rseq_cs_ptr_array, \"aw\"\n\t"    \
  ".quad 3b\n\t"                                    \
  ".popsection\n\t"                                 \
  "6:\n\t"                                          \
  "leaq 3b(%%rip), %[tmp]\n\t"                      \
  "movq %[tmp], 8(%[area])\n\t"                     \
  "1:\n\t"                                          \
  "movzwl (%[area], %[off]), %k[cpu]\n\t"

#define PERCPU_RSEQ_ABORT                           \
  ".pushsection __rseq_failure, \"ax\"\n\t"         \
  ".byte 0x0f, 0xb9, 0x3d\n\t"                      \
  ".long 0x53053053\n\t"                            \
  "4:\n\t"                                          \
  "jmp 6b\n\t"                                      \
  ".popsection\n\t"

// Adds delta to the slot of the current CPU when *guard == guard_value.
// Returns the CPU (old value in *old), -1 when the guard differed, -2 when
// the CPU is not below num_cpus.
__attribute__((noinline)) int RseqGuardedAdd(char* area, long cpu_offset, uintptr_t handle,
                                             int64_t delta, const uintptr_t* guard,
                                             uintptr_t guard_value, long num_cpus,
                                             int64_t* old) {
  int64_t cpu, prev, tmp, next;
  asm volatile(PERCPU_RSEQ_PROLOGUE
               "cmpq %[nc], %q[cpu]\n\t"
               "jae 5f\n\t"
               "movq (%[guard]), %[tmp]\n\t"
               "cmpq %[tmp], %[gv]\n\t"
               "jne 7f\n\t"
               "movq %q[cpu], %[tmp]\n\t"
               "shlq $12, %[tmp]\n\t"
               "addq %[handle], %[tmp]\n\t"
               "movq (%[tmp]), %[prev]\n\t"
               "leaq (%[prev], %[delta]), %[next]\n\t"
               "movq %[next], (%[tmp])\n\t"
               "2:\n\t"
               "jmp 8f\n\t"
               "5:\n\t"
               "movq $-2, %q[cpu]\n\t"
               "jmp 8f\n\t"
               "7:\n\t"
               "movq $-1, %q[cpu]\n\t"
               "jmp 8f\n\t"
               PERCPU_RSEQ_ABORT
               "8:\n\t"
               : [cpu] "=&r"(cpu), [prev] "=&r"(prev), [tmp] "=&r"(tmp), [next] "=&r"(next)
               : [area] "r"(area), [off] "r"(cpu_offset), [handle] "r"(handle),
                 [delta] "r"(delta), [guard] "r"(guard), [gv] "r"(guard_value),
                 [nc] "r"(num_cpus)
               : "memory", "cc");
  *old = prev;
  return static_cast<int>(cpu);
}

// When the current CPU is `want`, *guard == guard_value and *location ==
// expected: stores desired and returns want. Returns -1 on a mismatch, the
// current CPU when it is not `want`.
__attribute__((noinline)) int RseqCompareAndSwapOnCpu(char* area, long cpu_offset, long want,
                                                      int64_t* location, int64_t expected,
                                                      int64_t desired, const uintptr_t* guard,
                                                      uintptr_t guard_value) {
  int64_t cpu, tmp;
  asm volatile(PERCPU_RSEQ_PROLOGUE
               "cmpq %[want], %q[cpu]\n\t"
               "jne 8f\n\t"
               "movq (%[guard]), %[tmp]\n\t"
               "cmpq %[tmp], %[gv]\n\t"
               "jne 7f\n\t"
               "cmpq (%[loc]), %[expected]\n\t"
               "jne 7f\n\t"
               "movq %[desired], (%[loc])\n\t"
               "2:\n\t"
               "jmp 8f\n\t"
               "7:\n\t"
               "movq $-1, %q[cpu]\n\t"
               "jmp 8f\n\t"
               PERCPU_RSEQ_ABORT
               "8:\n\t"
               : [cpu] "=&r"(cpu), [tmp] "=&r"(tmp)
               : [area] "r"(area), [off] "r"(cpu_offset), [want] "r"(want),
                 [loc] "r"(location), [expected] "r"(expected), [desired] "r"(desired),
                 [guard] "r"(guard), [gv] "r"(guard_value)
               : "memory", "cc");
  return static_cast<int>(cpu);
}

// What a missing guard compares: always equal.
const uintptr_t kNoGuard = 0;

// The free handles, and the regions mapped so far.
absl::base_internal::SpinLock free_lock(absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
std::vector<Handle>* free_handles = nullptr;  // guarded by free_lock
std::atomic<int> region_count{0};

// Fallback lock words: one handle whose slot on each CPU is that CPU's word.
absl::once_flag lock_words_once;
Handle lock_words = 0;
constexpr int64_t kHeldLocally = int64_t{1} << 32;

Handle LockWords() {
  absl::call_once(lock_words_once, [] {
    internal::SignalBlock blocked;
    lock_words = HandleAlloc();
  });
  return lock_words;
}

int CheckedCpu(int cpu) {
  if (cpu < 0 || cpu >= NumCpus()) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "cpu < NumCpus()", "CPU id beyond the per-CPU region");
  }
  return cpu;
}

// Whether the calling thread should use critical sections: rseq is on and
// it is (or now becomes) registered.
bool UseRseq() {
  if (IsFast()) return true;
  return RseqState() != kRseqOff && RegisterCurrentThread();
}

// Back-off before attempt n of taking a lock word.
void BackOff(int attempt) {
  if (attempt == 0) {
    sched_yield();
  } else {
    SleepFor(absl::Nanoseconds(absl::base_internal::SpinLockSuggestedDelayNS(attempt) / 16));
  }
}

std::atomic_ref<int64_t> Word(int cpu) { return std::atomic_ref<int64_t>(*SlotAt(LockWords(), cpu)); }

// Takes the calling thread's CPU's lock word; returns the CPU. REQUIRES:
// signals blocked.
int LockOwnCpu() {
  const Handle words = LockWords();
  for (int attempt = 0;; ++attempt) {
    if (UseRseq()) {
      const int cpu = CheckedCpu(CurrentCpu());
      if (RseqCompareAndSwapOnCpu(RseqArea(), CpuIdOffset(), cpu, SlotAt(words, cpu), 0,
                                  kHeldLocally, &kNoGuard, 0) == cpu) {
        std::atomic_thread_fence(std::memory_order_acquire);
        return cpu;
      }
    } else {
      const int cpu = CheckedCpu(CurrentCpu());
      int64_t expected = 0;
      if (Word(cpu).compare_exchange_strong(expected, kHeldLocally, std::memory_order_acquire)) {
        return cpu;
      }
    }
    BackOff(attempt);
  }
}

void UnlockCpu(int cpu) { Word(cpu).store(0, std::memory_order_release); }

// Takes CPU `cpu`'s lock word from any CPU (the lock-word fences).
void LockOtherCpu(int cpu) {
  const int64_t value = static_cast<int64_t>(gettid()) << 32;
  for (int attempt = 0;; ++attempt) {
    int64_t expected = 0;
    if (Word(cpu).compare_exchange_strong(expected, value, std::memory_order_acquire)) {
      if (!IsFast()) return;
      // A registered thread on that CPU may have checked the word before
      // the swap: make it finish or restart, then look again.
      if (cpu != CurrentCpu()) FenceCpu(cpu);
      if (Word(cpu).load(std::memory_order_acquire) == value) return;
    }
    BackOff(attempt);
  }
}

void MembarrierFence(int cpu) {
  const long r = syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ,
                         MEMBARRIER_CMD_FLAG_CPU, cpu);
  // ENXIO: the CPU is offline, so nothing runs there.
  if (r != 0 && !(r == -1 && errno == ENXIO)) {
    ABSL_RAW_LOG(FATAL, "Upstream fence failed: %ld", r == -1 ? static_cast<long>(-errno) : r);
  }
}

void Fence(int cpu) {
  if (RseqState() == kRseqMembarrierFences) {
    MembarrierFence(cpu);
    return;
  }
  if (!UseRseq()) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "IsFast()", "only safe to use RSEQ's Fence in fast mode");
  }
  if (cpu < 0) {
    FenceCpusByAffinity(nullptr);
  } else {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    FenceCpusByAffinity(&set);
  }
}

}  // namespace

int64_t Load(Handle handle, int cpu) {
  return std::atomic_ref<int64_t>(*SlotAt(handle, CheckedCpu(cpu))).load(std::memory_order_relaxed);
}

Handle HandleAlloc() {
  Handle handle;
  {
    absl::base_internal::SpinLockHolder hold(&free_lock);
    if (free_handles == nullptr) free_handles = new std::vector<Handle>;
    if (free_handles->empty()) {
      const size_t size = static_cast<size_t>(NumCpus()) * kPageSize;
      void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mem == MAP_FAILED) {
        ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "mem != MAP_FAILED",
                     "percpu-allocator: mmap for object backing failed");
      }
      // The name shows in /proc/self/maps where the kernel supports it.
      prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, mem, size, "percpu_handle_region");
      region_count.fetch_add(1, std::memory_order_relaxed);
      // Pushed highest first, so handles come out in ascending offsets.
      for (int offset = kPageSize - 8; offset >= 8; offset -= 8) {
        free_handles->push_back(reinterpret_cast<Handle>(mem) + offset);
      }
    }
    handle = free_handles->back();
    free_handles->pop_back();
  }
  for (int cpu = 0; cpu < NumCpus(); ++cpu) {
    std::atomic_ref<int64_t>(*SlotAt(handle, cpu)).store(0, std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return handle;
}

void HandleFree(Handle handle) {
  absl::base_internal::SpinLockHolder hold(&free_lock);
  free_handles->push_back(handle);
}

std::pair<int, int64_t> Add(Handle handle, int64_t delta) {
  if (!UseRseq()) return LockedAdd(handle, delta);
  int64_t old = 0;
  const int cpu = RseqGuardedAdd(RseqArea(), CpuIdOffset(), handle, delta, &kNoGuard, 0,
                                 NumCpus(), &old);
  if (cpu < 0) CheckedCpu(NumCpus());
  return {cpu, old};
}

int GuardedAdd(Handle handle, int64_t delta, const uintptr_t* guard, uintptr_t guard_value) {
  if (UseRseq()) {
    int64_t old = 0;
    const int cpu = RseqGuardedAdd(RseqArea(), CpuIdOffset(), handle, delta, guard, guard_value,
                                   NumCpus(), &old);
    if (cpu == -2) CheckedCpu(NumCpus());
    return cpu;
  }
  internal::SignalBlock blocked;
  const int cpu = LockOwnCpu();
  int result = -1;
  if (std::atomic_ref<const uintptr_t>(*guard).load(std::memory_order_seq_cst) == guard_value) {
    std::atomic_ref<int64_t> slot(*SlotAt(handle, cpu));
    slot.store(slot.load(std::memory_order_relaxed) + delta, std::memory_order_release);
    result = cpu;
  }
  UnlockCpu(cpu);
  return result;
}

// With rseq on, the slots are changed by critical sections without the lock
// word, so a locked add would race them: the add is then a critical section
// too. The lock words serve only the mode without rseq.
std::pair<int, int64_t> LockedAdd(Handle handle, int64_t delta) {
  if (UseRseq()) return Add(handle, delta);
  internal::SignalBlock blocked;
  const int cpu = LockOwnCpu();
  std::atomic_ref<int64_t> slot(*SlotAt(handle, cpu));
  const int64_t old = slot.load(std::memory_order_relaxed);
  // Release: a reader's exit publishes what its section read to whoever
  // sums the counters with acquire loads.
  slot.store(old + delta, std::memory_order_release);
  UnlockCpu(cpu);
  return {cpu, old};
}

int LockedCompareAndSwap(int cpu, int64_t* location, int64_t expected, int64_t desired,
                         const uintptr_t* guard, uintptr_t guard_value) {
  if (guard == nullptr) {
    guard = &kNoGuard;
    guard_value = 0;
  }
  if (UseRseq()) {
    return RseqCompareAndSwapOnCpu(RseqArea(), CpuIdOffset(), cpu, location, expected, desired,
                                   guard, guard_value);
  }
  internal::SignalBlock blocked;
  const int locked = LockOwnCpu();
  int result = -1;
  if (locked != cpu) {
    result = locked;
  } else if (std::atomic_ref<const uintptr_t>(*guard).load(std::memory_order_seq_cst) ==
                 guard_value &&
             std::atomic_ref<int64_t>(*location).load(std::memory_order_relaxed) == expected) {
    std::atomic_ref<int64_t>(*location).store(desired, std::memory_order_release);
    result = cpu;
  }
  UnlockCpu(locked);
  return result;
}

void FenceAllCpus() { Fence(-1); }
void FenceCpu(int cpu) { Fence(cpu); }

void LockWordFenceCpu(int cpu) {
  if (IsFast()) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "!IsFast()",
                 "should never call this in Fast mode, we can't do cross cpu locks with RSEQ");
  }
  internal::SignalBlock blocked;
  LockOtherCpu(CheckedCpu(cpu));
  UnlockCpu(cpu);
}

void LockWordFenceAllCpus() {
  for (int cpu = 0; cpu < NumCpus(); ++cpu) LockWordFenceCpu(cpu);
}

void FenceCpusByAffinity(const cpu_set_t* set) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  cpu_set_t old;
  if (sched_getaffinity(0, sizeof(cpu_set_t), &old) != 0) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "0 == sched_getaffinity(0, sizeof(cpu_set_t), &old)",
                 "getaffinity should never fail");
  }
  const int limit = NumCpus() < CPU_SETSIZE ? NumCpus() : CPU_SETSIZE;
  for (int cpu = 0; cpu < limit; ++cpu) {
    if (set != nullptr && !CPU_ISSET(cpu, set)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) {
      if (errno == EINVAL) continue;  // outside this process's cpuset
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "errno == EINVAL", "should only fail due to cpuset.cpus");
    }
    while (sched_getcpu() != cpu) sched_yield();
  }
  const int fd = open("/proc/self/cpuset", O_RDONLY | O_CLOEXEC);
  if (fd < 0) ABSL_RAW_LOG(FATAL, "couldn't open cpuset; is this process sandboxed?");
  char byte;
  if (read(fd, &byte, 1) < 0) ABSL_RAW_LOG(FATAL, "couldn't read cpuset; is this process sandboxed?");
  if (close(fd) != 0) ABSL_RAW_LOG(FATAL, "couldn't close cpuset; is this process sandboxed?");
  if (sched_setaffinity(0, sizeof(old), &old) != 0) {
    if (errno != EINVAL) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "errno == EINVAL", "only failure we should see is cpuset changes");
    }
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < limit; ++cpu) CPU_SET(cpu, &all);
    if (sched_setaffinity(0, sizeof(all), &all) != 0) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "0 == sched_setaffinity(all)", "all cpus mask should succeed");
    }
  }
}

namespace internal {
int RegionCount() { return region_count.load(std::memory_order_relaxed); }
}  // namespace internal

}  // namespace percpu
