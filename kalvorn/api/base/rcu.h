// Read-copy-update: readers of shared data run without locks while writers
// publish new versions and defer freeing the old ones until every reader
// that might still see them has left.
//
//   rcu::Domain* domain = new rcu::Domain;   // lives as long as its data
//   std::atomic<std::string*> current;
//
//   // Reader, any thread:
//   rcu::Domain::ReaderToken token = domain->ReadLock();
//   std::string copy = *current.load();
//   domain->ReadUnlock(token);
//
//   // Writer: publish, then retire the old version.
//   std::string* old = current.exchange(new std::string("new"));
//   domain->Defer([](void* p) { delete static_cast<std::string*>(p); }, old);
//
// A reader bumps its CPU's counter of the current epoch (a restartable
// sequence, or under the CPU's lock word when rseq is off; base/percpu.h);
// Defer stores the callback in a per-CPU pile of that epoch. One process
// thread, "rcu_callback_thread", flips a domain's epoch, fences every CPU,
// waits until the old epoch's counters sum to zero over all CPUs (a reader
// may leave on another CPU than it entered), then runs the old epoch's
// callbacks. Flips are rate-limited: a burst of 10, then one per 5 ms.
//
// Deferred clean-up must be enabled (Domain::EnableCleanup) before the first
// Defer. The callback thread starts when both EnableCleanup and the module's
// start-up (RunModuleInitializer, run by InitQuorix) have happened, in either
// order; until then deferred callbacks wait.
//
// Thread-safety: ReadLock, ReadUnlock and Defer may be called from any
// thread at any time, concurrently; readers never block and take no lock
// (with rseq on). Callbacks run on the callback thread, one at a time, in
// per-CPU order of their Defer calls.
#ifndef KALVORN_API_BASE_RCU_H_
#define KALVORN_API_BASE_RCU_H_

#include <atomic>
#include <cstdint>

#include "absl/base/internal/spinlock.h"
#include "base/percpu.h"
#include "kalvorn/api/base/pile.h"

namespace rcu {

namespace internal {
// Whether deferred clean-up has been enabled (Domain::EnableCleanup).
bool CleanupEnabled();

// The flip rate limiter of the callback thread: 10 tokens at start and at
// most, one more per 5 ms. Waiting returns at once while tokens are above
// 0, else sleeps until a refill. The clock and the sleep are parameters so
// that tests can drive it.
class RateLimiter {
 public:
  static constexpr int kCapacity = 10;
  static constexpr int64_t kRefillNanos = 5'000'000;
  static constexpr int kFloor = -10;

  RateLimiter(int64_t (*now_nanos)(), void (*sleep_nanos)(int64_t));
  // Returns once a token is held (takes none).
  void WaitForToken();
  // Charges `flips` tokens, never below -10.
  void Take(int flips);
  int tokens() const { return tokens_; }

 private:
  int64_t (*const now_nanos_)();
  void (*const sleep_nanos_)(int64_t);
  int tokens_ = kCapacity;
  int64_t last_refill_;
};
}  // namespace internal

class Domain {
 public:
  // What ReadLock hands the reader to give back to ReadUnlock: the reader
  // counters of the epoch the section entered.
  class ReaderToken {
   public:
    ReaderToken() = default;

   private:
    friend class Domain;
    explicit ReaderToken(percpu::Handle counters) : counters_(counters) {}
    percpu::Handle counters_ = 0;
  };

  Domain() = default;
  // Waits until the callback thread has run every callback deferred on this
  // domain, then frees the counters and piles. REQUIRES: no read section of
  // this domain is open, no thread calls Defer on it any more, and the
  // callback thread runs (or nothing was deferred).
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  // Enters a read section: data read after this call and retired by a later
  // Defer stays valid until the matching ReadUnlock. Never blocks; sections
  // may nest.
  ReaderToken ReadLock();
  // Leaves the read section of `token`, maybe on another CPU than it entered.
  void ReadUnlock(ReaderToken token);

  // Runs callback(argument) on the callback thread once every read section
  // of this domain open at this call has ended. Fails the check
  // "internal::CleanupEnabled()" when clean-up was never enabled.
  void Defer(void (*callback)(void*), void* argument);

  // Callbacks deferred on this domain that have not run yet.
  int64_t PendingCallbacks() const;

  // Enables deferred clean-up, once per process, and starts the callback
  // thread ("rcu_callback_th", the kernel's cut of "rcu_callback_thread")
  // when the module's start-up has run. Fails a check when the thread cannot
  // be created.
  static void EnableCleanup();

  // The reader counters of the current epoch, made on first use.
  percpu::Handle GetReaderCounts();

  // For tests: the piles and the epochs.
  const internal::Pile& pile(int epoch) const { return piles_[epoch]; }
  uint64_t current_epoch() const { return current_.load(std::memory_order_acquire); }

 private:
  friend class CallbackThread;

  // ReadLock for a thread without per-CPU registration, or a domain not
  // set up yet.
  ReaderToken ReadLockSlow();
  // Allocates the counters and piles. REQUIRES: lock_ held.
  void SetUpLocked();
  // One grace-period step; adds the flips made to *flips. Returns whether
  // nothing waits any more. REQUIRES: lock_ held; the callback thread.
  bool StepLocked(int* flips);
  // The sum of `epoch`'s reader counters over all CPUs.
  int64_t Readers(int epoch) const;

  Domain* next_ = nullptr;  // in the callback thread's queue
  // The current epoch's counters; guards every reader's increment.
  std::atomic<uintptr_t> token_{0};
  percpu::Handle counters_[2] = {0, 0};
  std::atomic<uint64_t> retiring_{0};
  std::atomic<uint64_t> current_{0};
  internal::Pile piles_[2];
  std::atomic<bool> queued_{false};
  std::atomic<int32_t> pending_{0};
  absl::base_internal::SpinLock lock_;
};

// Marks the module's start-up work done and starts the callback thread when
// clean-up is already enabled. A second call fails the check
// "!module_initializer_ran_".
void RunModuleInitializer();

}  // namespace rcu

#endif  // KALVORN_API_BASE_RCU_H_
