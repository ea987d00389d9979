// CombiningLock: the lock of a scheduler's policy state (and of the fiber
// thread pool's lists). A caller hands the lock a request (a routine and its
// argument); whoever holds the lock runs the requests of every thread that
// contends for it, so under contention the state stays in one cache instead
// of travelling with the lock.
//
//   CombiningLock lock;
//   int total = 0;
//   lock.Run([&] { ++total; });   // runs on this or on the holding thread
//
// Contract:
// - Run() returns once the request has run, on whichever thread; its effects
//   are visible to the caller then (release by the runner, acquire by the
//   caller).
// - A request must never block and never call Run() on the same lock: it may
//   be run by a thread that holds the lock for others.
// - Requests of one hold run from the newest pending one; at most one extra
//   batch is taken per hold, and only after fewer than 16 requests ran, so
//   one holder does not starve its own caller.
// - A waiter spins, then after 10,000 spins (16 under ThreadSanitizer) sleeps
//   on the futex word for a random 128-256 microseconds at a time: a lost
//   wake-up costs at most that.
// - Destroying a lock with pending requests is fatal ("queue not empty").
//
// Thread-safety: any number of threads may call Run() at once.
#ifndef BASE_SCHEDULING_COMBINING_LOCK_H_
#define BASE_SCHEDULING_COMBINING_LOCK_H_

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace base::scheduling {

class CombiningLock {
 public:
  constexpr CombiningLock() = default;
  ~CombiningLock();
  CombiningLock(const CombiningLock&) = delete;
  CombiningLock& operator=(const CombiningLock&) = delete;

  // Runs routine(argument) under the lock.
  void Run(void (*routine)(void*), void* argument);

  // Runs `request()` under the lock. The callable lives on the caller's
  // stack for the call's duration; nothing is allocated.
  template <typename Request>
  void Run(Request&& request) {
    using R = std::remove_reference_t<Request>;
    Run([](void* r) { (*static_cast<R*>(r))(); }, const_cast<void*>(static_cast<const void*>(&request)));
  }

 private:
  // A pending request; lives in the waiting caller's frame.
  struct Record {
    Record* next;
    std::atomic<bool> done{false};
    int64_t enqueue_cycles;
    void (*routine)(void*);
    void* argument;
  };
  static constexpr uintptr_t kLocked = 1;

  // Runs a grabbed stack of records from its top; returns how many ran.
  static int RunStack(Record* top);
  // Takes the lock from the free state `observed` (a CAS); on success runs
  // what the replaced stack held, then `own` when given, and releases.
  bool TryLockAndRun(uintptr_t observed, void (*routine)(void*), void* argument, bool run_own);
  void Release(int ran);
  void Sleep();

  // Locked bit and the stack of pending records.
  std::atomic<uintptr_t> queue_{0};
  // Bit 0: sleepers present; advanced by 2 at each wake-up.
  std::atomic<uint32_t> futex_word_{0};
};

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_COMBINING_LOCK_H_
