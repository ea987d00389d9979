#include "base/scheduling/combining_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "absl/base/config.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock_wait.h"
#include "base/auxiliary/synchronization_profiling.h"

namespace base::scheduling {
namespace {

// Under ThreadSanitizer every atomic access to the lock word takes the tool's
// own lock of that word, so waiters that spin on it keep the holder from
// releasing: with a hundred waiters on eight cores a run of 500 short items
// took minutes. There a waiter sleeps after a few spins.
#ifdef ABSL_HAVE_THREAD_SANITIZER
constexpr int kSpinsBeforeSleep = 16;
#else
constexpr int kSpinsBeforeSleep = 10000;
#endif
constexpr int kMaxRequestsBeforeRegrab = 16;

int64_t Cycles() { return absl::base_internal::CycleClock::Now(); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A cheap per-thread random number for the sleep length.
uint32_t NextRandom() {
  thread_local uint32_t state = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state) >> 4) | 1;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

CombiningLock::~CombiningLock() {
  if (queue_.load(std::memory_order_relaxed) != 0) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "queue_.load(std::memory_order_relaxed) == 0",
                 "queue not empty");
  }
}

int CombiningLock::RunStack(Record* top) {
  int ran = 0;
  while (top != nullptr) {
    // The record lives on its waiter's stack: everything needed from it is
    // read before `done` lets the waiter return.
    Record* next = top->next;
    top->routine(top->argument);
    top->done.store(true, std::memory_order_release);
    top = next;
    ++ran;
  }
  return ran;
}

bool CombiningLock::TryLockAndRun(uintptr_t observed, void (*routine)(void*), void* argument,
                                  bool run_own) {
  if (!queue_.compare_exchange_strong(observed, kLocked, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    return false;
  }
  const int64_t start = Cycles();
  int ran = RunStack(reinterpret_cast<Record*>(observed & ~kLocked));
  if (run_own) {
    routine(argument);
    ++ran;
  }
  if (ran < kMaxRequestsBeforeRegrab &&
      (queue_.load(std::memory_order_relaxed) & ~kLocked) != 0) {
    ran += RunStack(reinterpret_cast<Record*>(queue_.exchange(kLocked, std::memory_order_acq_rel) &
                                              ~kLocked));
  }
  MutexUnlockProfilingCaller(this, Cycles() - start);
  Release(ran);
  return true;
}

void CombiningLock::Release(int ran) {
  uintptr_t q = queue_.load(std::memory_order_relaxed);
  while (!queue_.compare_exchange_weak(q, q & ~kLocked, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
  if (ran > 1 || (q & ~kLocked) != 0) {
    const uint32_t old = futex_word_.fetch_add(2, std::memory_order_release);
    if ((old & 1) != 0) {
      futex_word_.fetch_and(~uint32_t{1}, std::memory_order_relaxed);
      absl::base_internal::SpinLockWake(&futex_word_, /*all=*/true);
    }
  }
}

void CombiningLock::Sleep() {
  const uint32_t value = futex_word_.fetch_or(1, std::memory_order_acq_rel) | 1;
  struct timespec ts = {0, static_cast<long>(128000 + NextRandom() % 128000)};
  // A wake-up that raced with the bit is lost at worst for the time-out.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&futex_word_), FUTEX_WAIT_PRIVATE, value, &ts,
          nullptr, 0);
}

void CombiningLock::Run(void (*routine)(void*), void* argument) {
  uintptr_t q = queue_.load(std::memory_order_relaxed);
  if ((q & kLocked) == 0 && TryLockAndRun(q, routine, argument, /*run_own=*/true)) return;

  Record record;
  record.routine = routine;
  record.argument = argument;
  record.enqueue_cycles = Cycles();
  // Push the record, unless the lock turns free first.
  q = queue_.load(std::memory_order_relaxed);
  for (;;) {
    if ((q & kLocked) == 0) {
      if (TryLockAndRun(q, routine, argument, /*run_own=*/true)) return;
      q = queue_.load(std::memory_order_relaxed);
      continue;
    }
    record.next = reinterpret_cast<Record*>(q & ~kLocked);
    if (queue_.compare_exchange_weak(q, reinterpret_cast<uintptr_t>(&record) | kLocked,
                                     std::memory_order_release, std::memory_order_relaxed)) {
      break;
    }
  }
  int spins = 0;
  for (;;) {
    // A holder marks the record done before it releases: a free lock seen
    // with the record not done means the record is still on the stack.
    q = queue_.load(std::memory_order_acquire);
    if (record.done.load(std::memory_order_acquire)) break;
    if ((q & kLocked) == 0) {
      // The stack taken with the lock holds this record; it runs once.
      if (TryLockAndRun(q, nullptr, nullptr, /*run_own=*/false)) break;
      continue;
    }
    if (++spins < kSpinsBeforeSleep) {
      CpuRelax();
    } else {
      Sleep();
      spins = 0;
    }
  }
  const int64_t waited = Cycles() - record.enqueue_cycles;
  SubmitMutexProfileData(waited);
  MutexLockProfilingCaller(this, waited);
}

}  // namespace base::scheduling
