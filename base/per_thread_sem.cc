#include "base/per_thread_sem.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "absl/base/internal/errno_saver.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/internal/waiter.h"
#include "absl/time/time.h"
#include "base/scheduling/downcalls.h"
#include "base/scheduling/kernel_timeout.h"
#include "base/scheduling/thread_state.h"
#include "base/synch_hooks.h"
#include "kalvorn/api/base/quorix_syscalls.h"
#include "kalvorn/api/base/switchto.h"

// The allocator's idle marks (gperftools), when the program links it.
extern "C" {
void MallocExtension_MarkThreadIdle() __attribute__((weak));
void MallocExtension_MarkThreadBusy() __attribute__((weak));
}

namespace base {
namespace {

using absl::base_internal::ThreadIdentity;
using absl::synchronization_internal::Waiter;
using scheduling::GetDowncalls;
using scheduling::KernelTimeout;
using scheduling::Schedulable;
using scheduling::ThreadState;
using scheduling::internal::WaiterStorage;
using scheduling::internal::WaiterStorageOf;

// 0 not yet probed, 1 SwitchTo is used, 2 it is not.
std::atomic<int> g_uses_switchto{0};

// absl's time-out is always an absolute point in this absl version (no
// time-out, or nanoseconds since the epoch); the scheduling core's may also
// be relative.
KernelTimeout FromAbsl(absl::synchronization_internal::KernelTimeout t) {
  if (!t.has_timeout()) return KernelTimeout::Never();
  return KernelTimeout::At(absl::TimeFromTimespec(t.MakeAbsTimespec()));
}

Schedulable* LinkOf(ThreadIdentity* identity) {
  ThreadState* state = scheduling::ThreadStateOf(identity);
  return state == nullptr ? nullptr : state->link.load(std::memory_order_relaxed);
}

void Post(ThreadIdentity* identity) {
  ThreadState* state = scheduling::ThreadStateOf(identity);
  if (state != nullptr && state->link.load(std::memory_order_relaxed) != nullptr) {
    absl::base_internal::SpinLockHolder lock(&state->link_lock);
    // The domain may have let the thread go since the first look.
    if (Schedulable* schedulable = state->link.load(std::memory_order_relaxed)) {
      GetDowncalls()->DomainWakeupAndDispatch(schedulable);
      return;
    }
  }
  if (PerThreadSemUsesSwitchTo()) {
    WaiterStorage* storage = WaiterStorageOf(identity);
    if (storage->semaphore.fetch_add(1, std::memory_order_acq_rel) + 1 == 0) {
      // The owner made the word -1 after storing its handle.
      const long result = kalvorn::SwitchTo::Resume(
          static_cast<uint64_t>(storage->waiter_handle.load(std::memory_order_relaxed)));
      if (result < 0) {
        ABSL_RAW_LOG(FATAL, "SwitchTo::Resume failed with error: %d", static_cast<int>(-result));
      }
    }
    return;
  }
  Waiter::GetWaiter(identity)->Post();
}

// The wait under SwitchTo. Returns true when woken, false on time-out.
bool SwitchToWait(ThreadIdentity* identity, absl::synchronization_internal::KernelTimeout t) {
  WaiterStorage* storage = WaiterStorageOf(identity);
  // The handle is checked against the process each time: in a forked child
  // a handle fetched by the parent would make posts resume the parent's
  // thread, or nothing, and the child would never wake.
  storage->waiter_handle.store(kalvorn::CurrentSwitchToHandle(), std::memory_order_relaxed);
  if (storage->semaphore.fetch_sub(1, std::memory_order_acq_rel) != 0) return true;

  identity->is_idle.store(true, std::memory_order_relaxed);
  if (MallocExtension_MarkThreadIdle != nullptr) MallocExtension_MarkThreadIdle();
  long result = t.has_timeout() ? kalvorn::SwitchToWait(FromAbsl(t)) : kalvorn::SwitchToWaitRaw(0, 0);
  if (result < 0 && result != -ETIMEDOUT) {
    ABSL_RAW_LOG(FATAL, "SwitchTo failed with error %d\n", static_cast<int>(-result));
  }
  if (result >= 0) return true;

  int32_t blocked = -1;
  if (storage->semaphore.compare_exchange_strong(blocked, 0, std::memory_order_acq_rel)) {
    return false;
  }
  // A post raised the word meanwhile and its resume is on the way: take it,
  // or it would wake a later wait.
  result = kalvorn::SwitchToWaitRaw(0, 0);
  if (result < 0) {
    ABSL_RAW_LOG(FATAL, "SwitchTo::Wait failed with error: %d", static_cast<int>(-result));
  }
  return true;
}

bool Wait(absl::synchronization_internal::KernelTimeout t) {
  ThreadIdentity* identity = absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
  const int ticker = identity->ticker.load(std::memory_order_relaxed);
  identity->wait_start.store(ticker != 0 ? ticker : 1, std::memory_order_relaxed);
  identity->is_idle.store(false, std::memory_order_relaxed);
  std::atomic<int>* blocked = identity->blocked_count_ptr;
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);

  bool woken;
  if (LinkOf(identity) != nullptr) {
    woken = GetDowncalls()->DomainReschedule(/*yield=*/false, FromAbsl(t));
  } else if (PerThreadSemUsesSwitchTo()) {
    woken = SwitchToWait(identity, t);
  } else {
    woken = Waiter::GetWaiter(identity)->Wait(t);
  }

  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
  if (identity->is_idle.load(std::memory_order_relaxed) &&
      MallocExtension_MarkThreadBusy != nullptr) {
    MallocExtension_MarkThreadBusy();
  }
  identity->is_idle.store(false, std::memory_order_relaxed);
  identity->wait_start.store(0, std::memory_order_relaxed);
  return woken;
}

}  // namespace

bool PerThreadSemUsesSwitchTo() {
  int state = g_uses_switchto.load(std::memory_order_relaxed);
  if (state == 0) {
    const bool used = kalvorn::ExtendedCallAvailable(2, 0, 0) &&
                      kalvorn::GetExtendedCallState(1) == kalvorn::kExtendedCallUsable;
    // Whether the timed wait may pass absolute deadlines, asked once now.
    kalvorn::SwitchToVersionAtLeast16();
    state = used ? 1 : 2;
    g_uses_switchto.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

}  // namespace base

extern "C" {

void ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemPost)(
    absl::base_internal::ThreadIdentity* identity) {
  base::synch_hooks_internal::Count(base::synch_hooks_internal::kPost);
  absl::base_internal::ErrnoSaver errno_saver;
  base::Post(identity);
}

bool ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)(
    absl::synchronization_internal::KernelTimeout t) {
  base::synch_hooks_internal::Count(base::synch_hooks_internal::kWait);
  absl::base_internal::ErrnoSaver errno_saver;
  return base::Wait(t);
}

}  // extern "C"
