#include "base/scheduling/thread_state.h"

#include <cstdint>

#include "absl/base/internal/raw_logging.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/waiter.h"

namespace base::scheduling {
namespace {

using absl::base_internal::ThreadIdentity;

// absl's semaphore word is the first word of the waiter storage only with its
// futex waiter, which is four bytes; the other waiters would overlap the
// runtime's words.
static_assert(ABSL_WAITER_MODE == ABSL_WAITER_MODE_FUTEX,
              "the runtime's per-thread semaphore needs absl's futex waiter");
static_assert(sizeof(absl::synchronization_internal::Waiter) == sizeof(int32_t),
              "absl's futex waiter is expected to hold only its futex word");

// At most this many identities exist at once: absl keeps one per thread that
// ever locked and reuses those of exited threads.
constexpr int kMaxRecords = 1 << 15;

// The records, constant-initialised (zero) and never destroyed: posts may
// reach them while the process exits.
union RecordPool {
  constexpr RecordPool() : records() {}
  ~RecordPool() {}
  ThreadState records[kMaxRecords];
};
constinit RecordPool g_pool;
std::atomic<int> g_next_record{0};

bool InPool(const ThreadState* state) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(state);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(&g_pool.records[0]);
  const uintptr_t end = reinterpret_cast<uintptr_t>(&g_pool.records[kMaxRecords]);
  return address >= begin && address < end && (address - begin) % sizeof(ThreadState) == 0;
}

// Clears what a thread leaves in its record, so that the next thread of the
// identity starts clean. The deferred calls belong to the scheduling core,
// which frees them at thread exit itself.
void ClearRecord(ThreadState* state) {
  {
    absl::base_internal::SpinLockHolder lock(&state->link_lock);
    state->link.store(nullptr, std::memory_order_release);
  }
  state->rescheduling_disabled_depth = 0;
  state->blocking_region_depth = 0;
  state->operation_flags = 0;
  state->guard_depth = 0;
  state->waiting_for_work = 0;
  // Publishes the cleared fields to the identity's next thread, which finds
  // the record through an acquire load of `identity` (absl's hand-over of
  // the identity orders them too, but through code that ThreadSanitizer
  // does not see).
  state->identity.store(state->identity.load(std::memory_order_relaxed),
                        std::memory_order_release);
}

// Clears the thread's record when the thread ends. C++ thread-exit
// destructors run before the pthread-key destructors, among them absl's,
// which hands the identity (and with it the record) to the next thread.
struct ClearAtExit {
  ThreadState* state = nullptr;
  ~ClearAtExit();
};
thread_local ClearAtExit t_clear_at_exit;
// What t_clear_at_exit holds, readable without touching it, and whether it
// has run (after which it must not be touched again).
thread_local ThreadState* t_registered = nullptr;
thread_local bool t_cleared = false;

ClearAtExit::~ClearAtExit() {
  if (state != nullptr) ClearRecord(state);
  t_cleared = true;
}

void RegisterForExit(ThreadState* state) {
  if (t_registered == state || t_cleared) return;
  t_clear_at_exit.state = state;
  t_registered = state;
}

ThreadState* Bind(ThreadIdentity* identity) {
  ThreadState* state = ThreadStateOf(identity);
  if (state == nullptr) {
    const int index = g_next_record.fetch_add(1, std::memory_order_relaxed);
    ABSL_RAW_CHECK(index < kMaxRecords, "too many thread identities for the scheduling records");
    state = &g_pool.records[index];
    state->identity.store(identity, std::memory_order_release);
    internal::WaiterStorageOf(identity)->state.store(state, std::memory_order_release);
  }
  RegisterForExit(state);
  return state;
}

}  // namespace

ThreadState* ThreadStateOf(ThreadIdentity* identity) {
  ThreadState* state = internal::WaiterStorageOf(identity)->state.load(std::memory_order_acquire);
  if (!InPool(state)) return nullptr;
  if (state->identity.load(std::memory_order_acquire) != identity) return nullptr;
  return state;
}

ThreadState* CurrentThreadStateIfPresent() {
  // Once the thread's exit has cleared its record for the identity's next
  // thread, the exiting thread's last waits (in later exit cleanups) leave
  // the record alone.
  if (t_cleared) return nullptr;
  ThreadIdentity* identity = absl::base_internal::CurrentThreadIdentityIfPresent();
  return identity == nullptr ? nullptr : Bind(identity);
}

ThreadState* GetOrCreateCurrentThreadState() {
  return Bind(absl::synchronization_internal::GetOrCreateCurrentThreadIdentity());
}

void SetCurrentSchedulable(Schedulable* schedulable) {
  ThreadState* state = GetOrCreateCurrentThreadState();
  absl::base_internal::SpinLockHolder lock(&state->link_lock);
  state->link.store(schedulable, std::memory_order_release);
}

}  // namespace base::scheduling
