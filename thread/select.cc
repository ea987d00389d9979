#include "thread/select.h"

#include <sys/random.h>

#include <atomic>
#include <cstdint>

#include "absl/container/inlined_vector.h"
#include "base/tsan_mutex.h"
#include "diduvezez/tracing/internal/sync_context.h"
#include "util/time/clock.h"

#ifdef ABSL_HAVE_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace thread {
namespace internal {
namespace {

// The shuffle's generator: a 32-bit Galois shift register, shared by every
// selecting thread. Its state is one atomic word with relaxed loads and
// stores: two threads that draw at once may both draw the same value (an
// update is lost), which costs only some randomness. From a non-zero state
// the register never reaches 0 (a set top bit brings in the polynomial's
// low bit), so the only zero state would be a zero seed, which is replaced.
constexpr uint32_t kPolynomial = 0x400007;
constexpr uint32_t kZeroSeedReplacement = 0x9e3779b9;
std::atomic<uint32_t> shuffle_state{0};

uint32_t NonZeroSeed(uint32_t seed) { return seed == 0 ? kZeroSeedReplacement : seed; }

void SeedOnce() {
  static const bool seeded = [] {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
      seed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
    }
    shuffle_state.store(NonZeroSeed(seed), std::memory_order_relaxed);
    return true;
  }();
  (void)seeded;
}

}  // namespace

uint32_t NextShuffleDraw() {
  SeedOnce();
  uint32_t state = shuffle_state.load(std::memory_order_relaxed);
  state = (state << 1) ^ ((state & 0x80000000u) != 0 ? kPolynomial : 0u);
  shuffle_state.store(state, std::memory_order_relaxed);
  return state;
}

void SeedShuffleForTesting(uint32_t seed) {
  SeedOnce();
  shuffle_state.store(NonZeroSeed(seed), std::memory_order_relaxed);
}

void AppendWaiter(Waiter** head, Waiter* w) {
  Waiter* const first = *head;
  if (first == nullptr) {
    w->prev = w;
    w->next = w;
    *head = w;
    return;
  }
  Waiter* const last = first->prev;
  w->prev = last;
  w->next = first;
  last->next = w;
  first->prev = w;
}

void RemoveWaiter(Waiter** head, Waiter* w) {
  if (w->next == w) {
    *head = nullptr;
  } else {
    w->prev->next = w->next;
    w->next->prev = w->prev;
    if (*head == w) *head = w->next;
  }
  w->prev = nullptr;
  w->next = nullptr;
}

}  // namespace internal

using internal::SelectCase;
using internal::Selector;
using internal::Waiter;

namespace {

// The condition of a select's wait on a clock of its own. Evaluated with
// the selector's mutex held.
bool Decided(Selector* sel) ABSL_NO_THREAD_SAFETY_ANALYSIS { return sel->picked != -1; }

}  // namespace

PermanentEvent::~PermanentEvent() {
  // Waits for a notifier or selector still inside; the lock stays held.
  lock_.Lock();
#ifdef ABSL_HAVE_THREAD_SANITIZER
  // ThreadSanitizer would report the destruction of a held lock: tell it the
  // lock was released (the word itself stays held).
  __tsan_mutex_pre_unlock(&lock_, 0);
  __tsan_mutex_post_unlock(&lock_, 0);
#endif
}

void PermanentEvent::Notify() {
  diduvezez::tracing::NotifyObjectEvent(this, 2);
  absl::base_internal::SpinLockHolder hold(&lock_);
  notified_.store(true, std::memory_order_release);
  while (waiters_ != nullptr) {
    Waiter* const w = waiters_;
    Selector* const sel = w->sel;
    base::TsanMutexLockOf(&sel->mu);
    if (sel->picked == -1) {
      sel->picked = w->index;
      sel->cv.Signal();
    }
    internal::RemoveWaiter(&waiters_, w);
    base::TsanMutexUnlockOf(&sel->mu);  // `w` may be gone from here on
  }
}

bool PermanentEvent::TrySelect(Waiter* w, bool enqueue) {
  absl::base_internal::SpinLockHolder hold(&lock_);
  if (notified_.load(std::memory_order_relaxed)) {
    Selector* const sel = w->sel;
    base::TsanMutexLock sel_lock(&sel->mu);
    if (sel->picked != -1) return false;
    sel->picked = w->index;
    sel->cv.Signal();
    return true;
  }
  if (enqueue) internal::AppendWaiter(&waiters_, w);
  return false;
}

void PermanentEvent::Unlink(Waiter* w) {
  absl::base_internal::SpinLockHolder hold(&lock_);
  // Once notified the list is empty: Notify unlinked every waiter.
  if (notified_.load(std::memory_order_relaxed) || w->prev == nullptr) return;
  internal::RemoveWaiter(&waiters_, w);
}

int32_t SelectUntil(util::Clock* clock, absl::Time deadline, absl::Span<const SelectCase> cases) {
  diduvezez::tracing::Tracer* const tracer = diduvezez::tracing::ActiveTracer();
  const int32_t n = static_cast<int32_t>(cases.size());
  if (tracer != nullptr) {
    tracer->WaitBegin(
        n == 1 ? diduvezez::tracing::ByteSwappedAddress(cases[0].target) : 0, 0, 0);
  }

  Selector sel;
  absl::InlinedVector<Waiter, 4> waiters(static_cast<size_t>(n));
  // Inside-out Fisher-Yates: waiter i takes the case of a random earlier (or
  // the same) waiter, which takes case i.
  for (int32_t i = 0; i < n; ++i) {
    waiters[i].sel = &sel;
    if (i == 0) {
      waiters[0].c = &cases[0];
      waiters[0].index = 0;
      continue;
    }
    const int32_t j = static_cast<int32_t>(internal::NextShuffleDraw() % static_cast<uint32_t>(i + 1));
    waiters[i].c = waiters[j].c;
    waiters[i].index = waiters[j].index;
    waiters[j].c = &cases[i];
    waiters[j].index = i;
  }

  const bool enqueue = deadline != absl::InfinitePast();
  int32_t tried = 0;
  bool decided = false;
  while (tried < n) {
    Waiter* const w = &waiters[tried++];
    if (w->c->target->TrySelect(w, enqueue)) {
      decided = true;
      break;
    }
  }

  int32_t picked;
  if (!enqueue) {
    base::TsanMutexLock lock(&sel.mu);
    picked = decided ? sel.picked : -1;
  } else {
    base::TsanMutexLock lock(&sel.mu);
    if (!decided) {
      util::Clock* const real_time = util::GetRealTimeClock();
      if (clock != nullptr && clock != real_time && deadline != absl::InfiniteFuture()) {
        base::TsanMutexReleasing(&sel.mu);
        const bool done = clock->AwaitWithDeadline(
            &sel.mu,
            absl::Condition(&Decided, &sel), deadline);
        base::TsanMutexAcquired(&sel.mu);
        if (!done && sel.picked == -1) sel.picked = n;
      } else {
        while (sel.picked == -1) {
          if (base::TsanCondVarWaitWithDeadline(&sel.cv, &sel.mu, deadline) && sel.picked == -1) {
            sel.picked = n;
          }
        }
      }
    }
    picked = sel.picked;
  }
  // Every tried waiter but the winner may still be queued on its target.
  if (enqueue) {
    for (int32_t i = 0; i < tried; ++i) {
      if (waiters[i].index != picked) waiters[i].c->target->Unlink(&waiters[i]);
    }
  }
  const int32_t result = picked >= 0 && picked < n ? picked : -1;
  if (tracer != nullptr) {
    tracer->WaitEnd(result >= 0 ? diduvezez::tracing::ByteSwappedAddress(cases[result].target) : 0);
  }
  return result;
}

}  // namespace thread
