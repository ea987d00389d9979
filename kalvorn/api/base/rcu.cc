#include "kalvorn/api/base/rcu.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/sleep.h"

// The live-thread registry (thread/live_thread.h) of the thread library,
// which builds on `base` and so is not linked by this library: start-up
// (in `base`) runs this module, and a weak reference keeps programs that do
// not use threads from pulling the thread library in. Programs that link
// it register the callback thread there.
namespace thread {
void RegisterCurrentThread(absl::string_view name_prefix) __attribute__((weak));
}  // namespace thread

namespace rcu {
namespace {

// The process-wide clean-up state. Kernel-interface state: guarded by a
// spin lock, never by a mutex.
absl::base_internal::SpinLock flag_lock(absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
bool cleanup_enabled = false;          // guarded by flag_lock
bool module_initializer_ran_ = false;  // guarded by flag_lock
std::atomic<bool> enabled{false};      // cleanup_enabled, read without the lock
sem_t wake;                            // posted when the queue became non-empty
std::atomic<Domain*> queue{nullptr};   // domains with grace-period work

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepNanos(int64_t nanos) { SleepFor(absl::Nanoseconds(nanos)); }

const uintptr_t* TokenAddress(const std::atomic<uintptr_t>& token) {
  return reinterpret_cast<const uintptr_t*>(&token);
}

}  // namespace

// Runs the grace-period work of queued domains, for the life of the process.
class CallbackThread {
 public:
  static void* Run(void*) {
    if (&thread::RegisterCurrentThread != nullptr) thread::RegisterCurrentThread("rcu_callback_thread");
    pthread_setname_np(pthread_self(), "rcu_callback_th");
    internal::RateLimiter limiter(&MonotonicNanos, &SleepNanos);
    std::vector<Domain*> work;
    for (;;) {
      if (work.empty()) {
        Domain* taken = queue.exchange(nullptr, std::memory_order_acquire);
        if (taken == nullptr) {
          // The allocator of this system has no idle hint to give here.
          while (sem_wait(&wake) != 0) {
          }
          continue;
        }
        for (Domain* d = taken; d != nullptr;) {
          Domain* next = d->next_;
          d->queued_.store(false, std::memory_order_seq_cst);
          work.push_back(d);
          d = next;
        }
      }
      for (size_t i = 0; i < work.size();) {
        Domain* d = work[i];
        limiter.WaitForToken();
        int flips = 0;
        bool done;
        {
          absl::base_internal::SpinLockHolder hold(&d->lock_);
          done = d->StepLocked(&flips);
        }
        limiter.Take(flips);
        if (done) {
          // After this the domain's destructor may return: touch it no more.
          work.erase(work.begin() + static_cast<ptrdiff_t>(i));
          d->pending_.fetch_sub(1, std::memory_order_release);
        } else {
          ++i;
        }
      }
      SleepFor(absl::Milliseconds(1));
    }
    return nullptr;
  }

  // REQUIRES: flag_lock held; both conditions met, first time.
  static void Start() {
    pthread_t thr;
    if (pthread_create(&thr, nullptr, &CallbackThread::Run, nullptr) != 0) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                   "pthread_create(&thr, nullptr, run_domain_callbacks_thread, nullptr) == 0",
                   "Failed to create thread.");
    }
    pthread_detach(thr);
  }
};

namespace internal {

bool CleanupEnabled() { return enabled.load(std::memory_order_acquire); }

RateLimiter::RateLimiter(int64_t (*now_nanos)(), void (*sleep_nanos)(int64_t))
    : now_nanos_(now_nanos), sleep_nanos_(sleep_nanos), last_refill_(now_nanos()) {}

void RateLimiter::WaitForToken() {
  while (tokens_ <= 0) {
    const int64_t now = now_nanos_();
    const int64_t elapsed = now - last_refill_;
    if (elapsed >= kRefillNanos) {
      tokens_ = static_cast<int>(std::min<int64_t>(tokens_ + elapsed / kRefillNanos, kCapacity));
      last_refill_ = now;  // the remainder is dropped
    } else {
      sleep_nanos_(kRefillNanos - elapsed);
    }
  }
}

void RateLimiter::Take(int flips) { tokens_ = std::max(tokens_ - flips, kFloor); }

}  // namespace internal

Domain::~Domain() {
  // The exit-wait of the process domain, for domains that end: wait until
  // the callback thread has finished with this one.
  while (pending_.load(std::memory_order_acquire) > 0) SleepFor(absl::Milliseconds(1));
  absl::base_internal::SpinLockHolder hold(&lock_);
  if (counters_[0] != 0) {
    percpu::HandleFree(counters_[0]);
    percpu::HandleFree(counters_[1]);
  }
  piles_[0].Free();
  piles_[1].Free();
}

void Domain::SetUpLocked() {
  if (token_.load(std::memory_order_relaxed) != 0) return;
  counters_[0] = percpu::HandleAlloc();
  counters_[1] = percpu::HandleAlloc();
  piles_[0].SetUp();
  piles_[1].SetUp();
  retiring_.store(0, std::memory_order_relaxed);
  current_.store(0, std::memory_order_relaxed);
  token_.store(counters_[0], std::memory_order_release);
}

percpu::Handle Domain::GetReaderCounts() {
  uintptr_t token = token_.load(std::memory_order_acquire);
  if (token == 0) {
    absl::base_internal::SpinLockHolder hold(&lock_);
    SetUpLocked();
    token = token_.load(std::memory_order_acquire);
  }
  return token;
}

Domain::ReaderToken Domain::ReadLock() {
  uintptr_t token = token_.load(std::memory_order_acquire);
  if (token == 0 || !percpu::IsFast()) return ReadLockSlow();
  // The critical section adds to the counters only while the token is
  // still current: a flip's fence makes a section that read the old token
  // either finish its add first or start over with the new token.
  while (percpu::GuardedAdd(token, 1, TokenAddress(token_), token) < 0) {
    token = token_.load(std::memory_order_acquire);
  }
  return ReaderToken(token);
}

Domain::ReaderToken Domain::ReadLockSlow() {
  uintptr_t token = GetReaderCounts();
  percpu::RegisterCurrentThread();
  // Without rseq the add runs under the CPU's lock word, whose fence is to
  // take every CPU's word in turn.
  while (percpu::GuardedAdd(token, 1, TokenAddress(token_), token) < 0) {
    token = token_.load(std::memory_order_acquire);
  }
  return ReaderToken(token);
}

void Domain::ReadUnlock(ReaderToken token) {
  // Release: what the section read happens before the callbacks that run
  // once the counters sum to zero.
  std::atomic_thread_fence(std::memory_order_release);
  percpu::LockedAdd(token.counters_, -1);
}

void Domain::Defer(void (*callback)(void*), void* argument) {
  if (!internal::CleanupEnabled()) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "internal::CleanupEnabled()",
                 "did not call Domain::EnableCleanup");
  }
  const ReaderToken token = ReadLock();
  int epoch;
  if (token.counters_ == counters_[0]) {
    epoch = 0;
  } else if (token.counters_ == counters_[1]) {
    epoch = 1;
  } else {
    ABSL_RAW_LOG(FATAL, "Could not interpret token!");
    return;
  }
  piles_[epoch].Add(callback, argument);
  ReadUnlock(token);
  if (queued_.load(std::memory_order_seq_cst)) return;
  if (queued_.exchange(true, std::memory_order_seq_cst)) return;
  pending_.fetch_add(1, std::memory_order_relaxed);
  Domain* head = queue.load(std::memory_order_relaxed);
  do {
    next_ = head;
  } while (!queue.compare_exchange_weak(head, this, std::memory_order_release,
                                        std::memory_order_relaxed));
  if (head == nullptr) sem_post(&wake);
}

int64_t Domain::PendingCallbacks() const { return piles_[0].Size() + piles_[1].Size(); }

int64_t Domain::Readers(int epoch) const {
  int64_t total = 0;
  // Acquire: the readers' exits (release) happen before the callbacks run.
  for (int cpu = 0; cpu < percpu::NumCpus(); ++cpu) {
    total += std::atomic_ref<int64_t>(*percpu::SlotAt(counters_[epoch], cpu))
                 .load(std::memory_order_acquire);
  }
  return total;
}

bool Domain::StepLocked(int* flips) {
  SetUpLocked();
  for (;;) {
    const uint64_t current = current_.load(std::memory_order_relaxed);
    const uint64_t retiring = retiring_.load(std::memory_order_relaxed);
    if (retiring == current && piles_[current].HasItems()) {
      const uint64_t other = 1 - current;
      current_.store(other, std::memory_order_relaxed);
      token_.store(counters_[other], std::memory_order_seq_cst);
      ++*flips;
      if (percpu::RseqState() != percpu::kRseqOff) {
        percpu::FenceAllCpus();
      } else {
        percpu::LockWordFenceAllCpus();
      }
      continue;
    }
    if (retiring != current && Readers(static_cast<int>(retiring)) == 0) {
      std::atomic_thread_fence(std::memory_order_acquire);
      piles_[retiring].Run();
      retiring_.store(current, std::memory_order_relaxed);
      continue;
    }
    return retiring == current;
  }
}

void Domain::EnableCleanup() {
  absl::base_internal::SpinLockHolder hold(&flag_lock);
  if (cleanup_enabled) return;
  sem_init(&wake, /*pshared=*/0, 0);
  cleanup_enabled = true;
  enabled.store(true, std::memory_order_release);
  if (module_initializer_ran_) CallbackThread::Start();
}

void RunModuleInitializer() {
  absl::base_internal::SpinLockHolder hold(&flag_lock);
  if (module_initializer_ran_) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "!module_initializer_ran_",
                 "Module initializer can only be called once.");
  }
  module_initializer_ran_ = true;
  if (cleanup_enabled) CallbackThread::Start();
}

}  // namespace rcu
