// ThreadState: the per-thread scheduling record that the blocking hooks, the
// scheduling core and the thread marks keep beside the mutex library's
// thread identity.
//
// The mutex library (absl) gives every thread that locks, waits or sleeps a
// thread identity on which its mutexes and condition variables block. A
// poster wakes a waiter knowing only the waiter's identity, so whatever the
// post must look at (the scheduling link) has to be found from the identity.
// absl's identity has no room for it: this record holds it, and the
// identity's waiter storage, of which absl's futex waiter uses only the
// first word, holds a pointer to the record (see WaiterStorage below).
//
// Records come from a fixed pool and are bound to an identity for the life
// of the process; identities themselves are never freed, and absl hands an
// exited thread's identity to a later thread, which then finds the same
// record. A pointer read from an identity counts only when it points into
// the pool at a record bound to that very identity, so a poster never
// follows the uninitialised bytes of an identity that was never bound. The
// record's fields are cleared when its thread ends, before absl takes the
// identity back.
//
//   ThreadState* state = base::scheduling::CurrentThreadStateIfPresent();
//   if (state != nullptr && state->link.load(std::memory_order_relaxed) != nullptr) ...
//
// Thread-safety: the depths, flags and the waiting-for-work marker are
// changed only by the owning thread; the rescheduling-disabled depth may be
// read by others. The link is written by the owning thread under the link
// lock and read by posters under it.
#ifndef BASE_SCHEDULING_THREAD_STATE_H_
#define BASE_SCHEDULING_THREAD_STATE_H_

#include <atomic>
#include <cstdint>

#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "base/scheduling/downcalls.h"

namespace base::scheduling {

// A count that only its owning thread changes and that other threads may
// read (a designate of a switch-to-group domain looks at a member's
// rescheduling-disabled depth): relaxed atomic loads and stores, never a
// read-modify-write, so the owner pays nothing over a plain integer.
class OwnerWrittenCount {
 public:
  constexpr OwnerWrittenCount(int32_t value = 0) : value_(value) {}  // NOLINT: implicit
  OwnerWrittenCount(const OwnerWrittenCount&) = delete;
  OwnerWrittenCount& operator=(const OwnerWrittenCount&) = delete;

  operator int32_t() const { return value_.load(std::memory_order_relaxed); }  // NOLINT
  OwnerWrittenCount& operator=(int32_t value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  OwnerWrittenCount& operator++() { return *this = *this + 1; }
  OwnerWrittenCount& operator--() { return *this = *this - 1; }

 private:
  std::atomic<int32_t> value_;
};

struct alignas(64) ThreadState {
  constexpr ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // The schedulable a scheduling domain runs on this thread; null for plain
  // threads. Set with SetCurrentSchedulable().
  std::atomic<Schedulable*> link{nullptr};
  // Guards changes of `link` against a concurrent post. A spin lock of the
  // mutex library in kernel-only mode: its waits never reschedule.
  absl::base_internal::SpinLock link_lock{absl::kConstInit,
                                          absl::base_internal::SCHEDULE_KERNEL_ONLY};
  // Raised while the thread must not be rescheduled by its domain.
  OwnerWrittenCount rescheduling_disabled_depth;
  // Nesting of the potentially blocking regions reported to the domain.
  int32_t blocking_region_depth = 0;
  // The scheduling core's operation flags (inside, running deferred,
  // deferred pending, current picked) and static-initialisation guard
  // depth.
  uint32_t operation_flags = 0;
  int32_t guard_depth = 0;
  // The scheduling core's deferred (routine, argument) pairs, made lazily
  // and freed by the core at thread exit.
  void* deferred = nullptr;
  // 1 while the thread waits for work (thread/thread_marks.h), else 0.
  int32_t waiting_for_work = 0;
  // The identity this record is bound to, for good; null while free.
  std::atomic<absl::base_internal::ThreadIdentity*> identity{nullptr};
};

// The record of `identity`, or null when none was ever bound to it. Makes
// nothing; any thread may ask about any identity.
ThreadState* ThreadStateOf(absl::base_internal::ThreadIdentity* identity);

// The calling thread's record, bound on first use, or null when the thread
// has no identity yet (it never locked, waited or slept). Never makes an
// identity: safe inside the mutex library's own identity creation.
ThreadState* CurrentThreadStateIfPresent();

// The calling thread's record, making the identity and binding the record
// if needed.
ThreadState* GetOrCreateCurrentThreadState();

// Sets the calling thread's scheduling link under its link lock (null: the
// thread is no longer managed by a domain).
void SetCurrentSchedulable(Schedulable* schedulable);

namespace internal {

// How this runtime uses the waiter storage of absl's thread identity. absl's
// futex waiter (the only waiter on Linux) keeps its semaphore word in the
// first four bytes; the rest is free.
struct WaiterStorage {
  // The per-thread semaphore count: absl's futex waiter's word.
  std::atomic<int32_t> semaphore;
  int32_t unused;
  // The SwitchTo handle of the thread while it waits under SwitchTo.
  std::atomic<int64_t> waiter_handle;
  // The bound record (see ThreadStateOf()).
  std::atomic<ThreadState*> state;
};
static_assert(sizeof(WaiterStorage) <=
                  sizeof(absl::base_internal::ThreadIdentity::WaiterState::data),
              "the waiter storage has no room for the runtime's words");

inline WaiterStorage* WaiterStorageOf(absl::base_internal::ThreadIdentity* identity) {
  return reinterpret_cast<WaiterStorage*>(identity->waiter_state.data);
}

}  // namespace internal
}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_THREAD_STATE_H_
