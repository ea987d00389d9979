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
// This is the least form that the host-name cache needs: reader counters in
// one cache-line slot per CPU with two epochs, and one process-wide callback
// thread that, for each batch of deferred callbacks, waits until every read
// section that might have seen the retired data has ended (a grace period)
// and then runs them. The per-CPU restartable-sequence fast path, piles of
// callbacks per CPU and the fence rate limiter come with the thread library.
//
// Deferred clean-up must be enabled (Domain::EnableCleanup) before the first
// Defer. The callback thread starts when both EnableCleanup and the module's
// start-up (RunModuleInitializer, run by InitQuorix) have happened, in either
// order; until then deferred callbacks wait.
//
// Thread-safety: ReadLock, ReadUnlock and Defer may be called from any
// thread at any time, concurrently; readers never block and take no lock.
// Callbacks run on the callback thread, one at a time, in the order of their
// Defer calls.
#ifndef KALVORN_API_BASE_RCU_H_
#define KALVORN_API_BASE_RCU_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace rcu {

namespace internal {
// Whether deferred clean-up has been enabled (Domain::EnableCleanup).
bool CleanupEnabled();
}  // namespace internal

class Domain {
 public:
  // What ReadLock hands the reader to give back to ReadUnlock: the counter
  // that the read section raised.
  class ReaderToken {
   public:
    ReaderToken() = default;

   private:
    friend class Domain;
    explicit ReaderToken(std::atomic<int64_t>* counter) : counter_(counter) {}
    std::atomic<int64_t>* counter_ = nullptr;
  };

  Domain();
  // Waits for the callbacks this domain has handed to the callback thread,
  // then runs those still queued itself. REQUIRES: no read section of this
  // domain is open and no thread calls Defer on it any more.
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  // Enters a read section: data read after this call and retired by a later
  // Defer stays valid until the matching ReadUnlock. Never blocks, takes no
  // lock, makes no system call; sections may nest.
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

 private:
  friend class CallbackThread;

  // One CPU's reader counts, for epochs 0 and 1, on a cache line of its own.
  struct alignas(64) Slot {
    std::atomic<int64_t> readers[2] = {0, 0};
  };

  // Waits until every read section that could have seen data retired before
  // this call has ended. Called by one thread at a time (the callback
  // thread).
  void WaitForReaders();
  // Waits until the epoch `epoch` has no reader left on any CPU.
  void WaitForEpochToDrain(int epoch);

  const int num_slots_;
  const std::unique_ptr<Slot[]> slots_;
  // The epoch (0 or 1) that new read sections count in.
  std::atomic<int> epoch_{0};
  // Deferred and not yet run; guarded by the callback queue's lock for
  // writes, read without it by PendingCallbacks.
  std::atomic<int64_t> pending_{0};
};

// Marks the module's start-up work done and starts the callback thread when
// clean-up is already enabled. A second call fails the check
// "!module_initializer_ran_".
void RunModuleInitializer();

}  // namespace rcu

#endif  // KALVORN_API_BASE_RCU_H_
