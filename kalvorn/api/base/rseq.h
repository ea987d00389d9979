// Restartable sequences: the process-wide set-up (which kernel features and
// which CPU numbering the per-CPU fast paths use) and the registration of
// each thread's rseq area with the kernel.
//
// A registered thread reads its CPU number from its rseq area and runs short
// critical sections that the kernel restarts when the thread is preempted or
// migrated (the sections themselves live in base/percpu.h). When rseq is
// unusable the per-CPU operations fall back on one lock word per CPU.
//
//   if (percpu::RegisterCurrentThread()) {
//     const char* area = percpu::RseqArea();  // CPU id at CpuIdOffset()
//   }
//
// The C library of this system registers an area for every thread already
// (at the thread pointer + __rseq_offset). When it did, that area is adopted:
// every thread counts as registered, and this library never registers or
// writes the area itself except to try the production kernel's
// virtual-CPU flags. A process started without the C library's registration
// (GLIBC_TUNABLES=glibc.pthread.rseq=0) registers an area of its own per
// thread.
//
// The set-up reads, once: KALVORN_API_DISABLE_RESTARTABLE_SEQUENCES (exactly
// "1" turns rseq off), PERCPU_VCPU_MODE ("l3", "flat", "none",
// "sched_state"; unset or empty: flat), and ZALT_TASK_MIGRATION_ENABLED
// (the exported flags word). Programs built with ThreadSanitizer, which
// cannot see the critical sections, always run with rseq off. It reaches the kernel's rseq registration and
// the scheduler-state prctl through the kernel backend
// (kalvorn/api/base/kernel_backend.h), so a fake kernel can play the
// production kernel's modes.
//
// Thread-safety: every function may be called from any thread; the set-up
// is a call-once run with all signals blocked.
#ifndef KALVORN_API_BASE_RSEQ_H_
#define KALVORN_API_BASE_RSEQ_H_

#include <signal.h>

#include <cstdint>

namespace percpu {

// The rseq state of the process.
enum RseqStateValue : int {
  kRseqOff = 0,                 // lock words; no thread registers
  kRseqAffinityFences = 1,      // rseq; fences walk the CPUs by affinity
  kRseqMembarrierFences = 2,    // rseq; fences through membarrier
};

// The virtual-CPU numbering.
enum VcpuMode : int { kVcpuNone = 0, kVcpuFlat = 1, kVcpuL3 = 2, kVcpuSchedState = 3 };

inline constexpr uint32_t kRseqSignature = 0x53053053;
inline constexpr uint32_t kRseqFlagsFlat = 0x80000000u;
inline constexpr uint32_t kRseqFlagsL3 = 0x90000000u;
inline constexpr int kSchedStatePrctl = 0x2ea3a600;
inline constexpr int kSchedStateAreaSize = 8200;

// Runs the set-up once, then registers the calling thread. False when rseq
// is off (the thread is then marked as never registering). A failed
// registration of a thread once the set-up chose rseq is fatal.
bool RegisterCurrentThread();

// The virtual-CPU mode; registers the calling thread first when it is not
// yet registered and may be.
int RseqVcpuMode();
// Whether the mode is flat or l3 (per-CPU data is then indexed by the
// virtual CPU number at byte 30).
bool UsesVirtualCpuIds();

// The set-up's decisions (running it first when needed).
int RseqState();
// Byte offset of the CPU number in the rseq area: 4, or 30 after flat or
// l3 succeeded.
int CpuIdOffset();

// Whether the calling thread is registered (it may then use critical
// sections). Does not run the set-up.
bool IsFast();

// The calling thread's rseq area (32 bytes, 32-byte aligned).
char* RseqArea();

// The number of possible CPU ids (highest id + 1); every per-CPU region
// has this many pages.
int NumCpus();

// The CPU the calling thread runs on now: the area's CPU id when
// registered, else sched_getcpu() (0 when that fails).
int CurrentCpu();

namespace internal {
// Blocks every signal for its scope and restores the old mask; a failing
// pthread_sigmask is fatal ("pthread_sigmask returned %d").
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

// Whether the C library's area was adopted.
bool UsesLibcArea();
// The calling thread was marked as never registering (rseq off).
bool NeverRegisters();
// The exported flags word, or null when task migration is off.
const volatile uint32_t* ExportedFlagsWord();
// The scheduler-state area (mode 3), or null.
const char* SchedStateArea();
// The calling thread's scheduler-state id (-1 = none).
int32_t SchedStateId();
}  // namespace internal

}  // namespace percpu

#endif  // KALVORN_API_BASE_RSEQ_H_
