#include "kalvorn/api/base/rseq.h"

#include <errno.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/rseq.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "absl/base/call_once.h"
#include "absl/base/internal/raw_logging.h"
#include "base/log_escape.h"
#include "kalvorn/api/base/futex.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "kalvorn/api/base/quorix_syscalls.h"
#include "kalvorn/api/base/util_internal.h"

// A program that links duplicated copies of global symbols defines this to
// return true; rseq then stays off (two copies of the per-CPU data would
// disagree).
extern "C" bool KalvornApiHasDuplicatedGlobalSymbols() __attribute__((weak));

namespace percpu {
namespace {

// ThreadSanitizer cannot see the critical sections (hand-written assembly),
// so it would miss the ordering they give: its programs use the lock words.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The kernel's layout of the rseq area.
struct alignas(32) RseqAbi {
  uint32_t cpu_id_start;
  int32_t cpu_id;
  uint64_t rseq_cs;
  uint32_t flags;
  uint32_t reserved[2];
  uint16_t node_id;
  uint16_t vcpu_id;
};
static_assert(sizeof(RseqAbi) == 32);
static_assert(offsetof(RseqAbi, cpu_id) == 4);
static_assert(offsetof(RseqAbi, vcpu_id) == 30);

constexpr int32_t kNeverRegisters = -2;

// The area of a thread that registers it itself (no C library area).
thread_local RseqAbi own_area = {0, -1, 0, 0, {0, 0}, 0, 0};
// Set when rseq is off. Kept apart from the area: the C library's
// sched_getcpu reads the area's CPU id, and the kernel rewrites it.
thread_local bool never_registers = false;
// The thread registered with the process flags (or, with the C library's
// area and plain flags, needs no registration of its own).
thread_local bool registered = false;
// The scheduler-state registration: the id the kernel returned.
thread_local int32_t sched_state_id = -1;

// Fixed by the set-up, read afterwards without a lock.
absl::once_flag setup_once;
std::atomic<bool> setup_done{false};
bool libc_area = false;
int rseq_state = kRseqOff;
int vcpu_mode = kVcpuNone;
uint32_t registration_flags = 0;
int cpu_id_offset = 4;
volatile uint32_t* exported_flags = nullptr;
char* sched_state_area = nullptr;
size_t sched_state_mapped = 0;

// The scheduler-state area: per-CPU state, then the init word.
constexpr size_t kSchedStateInitWordOffset = 8192;
enum : uint32_t { kSchedStateEmpty = 0, kSchedStateFilling = 1, kSchedStateReady = 2 };

RseqAbi* Area() {
  if (libc_area) {
    return reinterpret_cast<RseqAbi*>(static_cast<char*>(__builtin_thread_pointer()) +
                                      __rseq_offset);
  }
  return &own_area;
}

std::atomic<uint32_t>* SchedStateInitWord() {
  return reinterpret_cast<std::atomic<uint32_t>*>(sched_state_area + kSchedStateInitWordOffset);
}

// Fills the scheduler-state area once; other threads wait for the filler.
void EnsureSchedStateReady() {
  std::atomic<uint32_t>* word = SchedStateInitWord();
  uint32_t val = kSchedStateEmpty;
  if (word->compare_exchange_strong(val, kSchedStateFilling, std::memory_order_acquire)) {
    if (mlock(sched_state_area, sched_state_mapped) != 0) {
      ABSL_RAW_LOG(WARNING, "Failed to prefault PerCpuSchedState");
    }
    memset(sched_state_area, 0, kSchedStateInitWordOffset);
    word->store(kSchedStateReady, std::memory_order_release);
    return;
  }
  while ((val = word->load(std::memory_order_acquire)) == kSchedStateFilling) sched_yield();
  if (val != kSchedStateReady) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "val == kInit", "this should not happen");
  }
}

// Registers the calling thread with `flags`. Returns 0 or the error number.
int RegisterWithFlags(uint32_t flags) {
  kalvorn::KernelBackend* kernel = kalvorn::GetKernelBackend();
  if (sched_state_area != nullptr) {
    EnsureSchedStateReady();
    int32_t result = -1;
    const uintptr_t area = reinterpret_cast<uintptr_t>(sched_state_area);
    const uintptr_t result_address = reinterpret_cast<uintptr_t>(&result);
    const uint64_t check = (area * 0x60000005ull) ^ (result_address * 0x1800013ull) ^ 0x601800b22c8ull;
    const long r = kernel->Syscall(SYS_prctl, kSchedStatePrctl, static_cast<long>(area),
                                   kSchedStateAreaSize, static_cast<long>(result_address),
                                   static_cast<long>(check), 0);
    if (r < 0) return static_cast<int>(-r);
    if (result == -1) return EOPNOTSUPP;
    sched_state_id = result;
  }
  RseqAbi* area = Area();
  if (libc_area && flags == 0) {
    // The C library registered this area with flags 0 already.
    registered = true;
    return 0;
  }
  const long r = kernel->Syscall(SYS_rseq, reinterpret_cast<long>(area), sizeof(RseqAbi), flags,
                                 kRseqSignature, 0, 0);
  if (r < 0) return static_cast<int>(-r);
  if (area->cpu_id < 0) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "ThreadRegistered()", "Unexpectedly not registered.");
  }
  registered = true;
  return 0;
}

void UnmapSchedState() {
  if (sched_state_area == nullptr) return;
  munmap(sched_state_area, sched_state_mapped);
  sched_state_area = nullptr;
  sched_state_mapped = 0;
}

void MapSchedState() {
  UnmapSchedState();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = (kSchedStateAreaSize + page - 1) / page * page;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  char* area = static_cast<char*>(mem);
  if (mlock(area, size) != 0) ABSL_RAW_LOG(WARNING, "Failed to prefault PerCpuSchedState");
#ifdef MADV_POPULATE_WRITE
  if (madvise(area, size, MADV_POPULATE_WRITE) != 0)
#endif
  {
    for (size_t i = 0; i < size; i += page) area[i] = 0;
  }
  madvise(area, size, MADV_WIPEONFORK);
  memset(area, 0, kSchedStateInitWordOffset + sizeof(uint32_t));
  sched_state_area = area;
  sched_state_mapped = size;
  SchedStateInitWord()->store(kSchedStateReady, std::memory_order_release);
}

// One step of the mode ladder: sets the exported word, registers, and
// reports the result; unexpected errors log the warning.
int TryMode(int mode, uint32_t flags) {
  if (exported_flags != nullptr) *exported_flags = flags;
  const int e = RegisterWithFlags(flags);
  if (e != 0 && e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
    ABSL_RAW_LOG(WARNING, "Failed to initialize RSEQ VCPUs in mode %d, error = %d", mode, e);
  }
  return e;
}

int ChooseMode() {
  const char* word = kalvorn::util_internal::signal_safe_getenv("PERCPU_VCPU_MODE");
  // The allocator of this system has no experiments: "unset" means flat.
  if (word == nullptr || word[0] == '\0') return kVcpuFlat;
  if (strcmp(word, "l3") == 0) return kVcpuL3;
  if (strcmp(word, "flat") == 0) return kVcpuFlat;
  if (strcmp(word, "none") == 0) return kVcpuNone;
  if (strcmp(word, "sched_state") == 0) return kVcpuSchedState;
  // The environment's value escaped, so that it stays on the line (it may
  // hold any byte); a long one is cut with "...". Allocates nothing.
  char shown[256];
  ABSL_RAW_LOG(ERROR, "Unrecognized rseq_vcpu_mode '%s'",
               base_logging::LogEscapedInto(word, shown, sizeof(shown)));
  return kVcpuNone;
}

// Tries `mode` and the modes below it; returns the last registration result.
int RunLadder(int mode) {
  int e;
  switch (mode) {
    case kVcpuSchedState:
      MapSchedState();
      if (sched_state_area != nullptr) {
        e = TryMode(kVcpuSchedState, 0);
        if (e == 0) {
          vcpu_mode = kVcpuSchedState;
          registration_flags = 0;
          return 0;
        }
        UnmapSchedState();
      }
      [[fallthrough]];
    case kVcpuL3:
      e = TryMode(kVcpuL3, kRseqFlagsL3);
      if (e == 0) {
        vcpu_mode = kVcpuL3;
        registration_flags = kRseqFlagsL3;
        cpu_id_offset = 30;
        return 0;
      }
      [[fallthrough]];
    case kVcpuFlat:
      e = TryMode(kVcpuFlat, kRseqFlagsFlat);
      if (e == 0) {
        vcpu_mode = kVcpuFlat;
        registration_flags = kRseqFlagsFlat;
        cpu_id_offset = 30;
        return 0;
      }
      [[fallthrough]];
    default:
      vcpu_mode = kVcpuNone;
      registration_flags = 0;
      return TryMode(kVcpuNone, 0);
  }
}

void Setup() {
  internal::SignalBlock blocked;
  libc_area = __rseq_size > 0;
  const char* disable =
      kalvorn::util_internal::signal_safe_getenv("KALVORN_API_DISABLE_RESTARTABLE_SEQUENCES");
  const bool duplicated =
      KalvornApiHasDuplicatedGlobalSymbols != nullptr && KalvornApiHasDuplicatedGlobalSymbols();
  if ((disable != nullptr && strcmp(disable, "1") == 0) || duplicated || kThreadSanitizer) {
    rseq_state = kRseqOff;
    setup_done.store(true, std::memory_order_release);
    return;
  }
  // Registered before any fence can be issued.
  const bool membarrier =
      syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ, 0, 0) == 0;
  kalvorn::ExtendedCallsInit();
  if (kalvorn::TaskMigrationEnabled()) {
    const int fd = static_cast<int>(syscall(SYS_memfd_create, "rseq_flags_export", MFD_CLOEXEC));
    if (fd < 0) ABSL_RAW_LOG(FATAL, "Failed to create memfd. errno: %d\n", errno);
    if (ftruncate(fd, sizeof(uint32_t)) != 0) {
      ABSL_RAW_LOG(FATAL, "Failed to ftruncate memfd. errno: %d\n", errno);
    }
    void* word = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (word == MAP_FAILED) ABSL_RAW_LOG(FATAL, "Failed to mmap memfd. errno: %d\n", errno);
    exported_flags = static_cast<volatile uint32_t*>(word);
    *exported_flags = 0;
  }
  const int e = RunLadder(ChooseMode());
  if (membarrier) {
    rseq_state = kRseqMembarrierFences;
    if (e != 0) {
      rseq_state = kRseqOff;
      if (e != EINVAL) {
        ABSL_RAW_LOG(WARNING, "rseq syscall failed with errno %d after membarrier syscall succeeded.", e);
      }
    }
  } else if (e == 0) {
    rseq_state = kRseqAffinityFences;
  } else {
    rseq_state = kRseqOff;
    if (e != EINVAL && e != ENOSYS) ABSL_RAW_LOG(WARNING, "rseq syscall failed with errno %d", e);
  }
  setup_done.store(true, std::memory_order_release);
}

void EnsureSetup() {
  if (!setup_done.load(std::memory_order_acquire)) absl::call_once(setup_once, &Setup);
}

}  // namespace

bool RegisterCurrentThread() {
  EnsureSetup();
  if (rseq_state == kRseqOff) {
    never_registers = true;
    if (!libc_area) own_area.cpu_id = kNeverRegisters;
    return false;
  }
  if (IsFast()) return true;
  internal::SignalBlock blocked;
  const int32_t before = Area()->cpu_id;
  const int e = RegisterWithFlags(registration_flags);
  if (e != 0) {
    ABSL_RAW_LOG(FATAL, "Thread registration failed with errno %d (__rseq_abi.cpu_id = %d -> %d)", e,
                 before, Area()->cpu_id);
  }
  return true;
}

bool IsFast() {
  if (!setup_done.load(std::memory_order_acquire) || rseq_state == kRseqOff) return false;
  if (registered) return true;
  // With the C library's area and plain flags there is nothing to register.
  return libc_area && registration_flags == 0 && sched_state_area == nullptr &&
         Area()->cpu_id >= 0;
}

int RseqVcpuMode() {
  if (!IsFast()) RegisterCurrentThread();
  return vcpu_mode;
}

bool UsesVirtualCpuIds() {
  const int mode = RseqVcpuMode();
  return mode == kVcpuFlat || mode == kVcpuL3;
}

int RseqState() {
  EnsureSetup();
  return rseq_state;
}

int CpuIdOffset() {
  EnsureSetup();
  return cpu_id_offset;
}

char* RseqArea() {
  EnsureSetup();
  return reinterpret_cast<char*>(Area());
}

int NumCpus() {
  // Possible CPU ids, not the ones this process may use: a cpuset of {4, 5}
  // still indexes pages 4 and 5.
  static const int count = [] {
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  return count;
}

int CurrentCpu() {
  if (IsFast()) {
    const char* area = reinterpret_cast<const char*>(Area());
    return cpu_id_offset == 30 ? *reinterpret_cast<const volatile uint16_t*>(area + 30)
                               : *reinterpret_cast<const volatile int32_t*>(area + 4);
  }
  const int cpu = sched_getcpu();
  return cpu < 0 ? 0 : cpu;
}

namespace internal {
SignalBlock::SignalBlock() {
  sigset_t all;
  sigfillset(&all);
  const int r = pthread_sigmask(SIG_SETMASK, &all, &old_);
  if (r != 0) ABSL_RAW_LOG(FATAL, "pthread_sigmask returned %d", r);
}

SignalBlock::~SignalBlock() {
  const int r = pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  if (r != 0) ABSL_RAW_LOG(FATAL, "pthread_sigmask returned %d", r);
}

bool UsesLibcArea() {
  EnsureSetup();
  return libc_area;
}
bool NeverRegisters() { return never_registers; }
const volatile uint32_t* ExportedFlagsWord() {
  EnsureSetup();
  return exported_flags;
}
const char* SchedStateArea() {
  EnsureSetup();
  return sched_state_area;
}
int32_t SchedStateId() { return sched_state_id; }
}  // namespace internal

}  // namespace percpu
