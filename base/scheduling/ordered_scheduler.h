// thread::OrderedScheduler: the scheduling policy of this program. Runnable
// schedulables wait in one queue, first in first out (kFifo) or, for wake-
// ups, last in first out (kLifo); a yielding or preempted schedulable always
// goes to the tail. The default domain's root is FIFO; each thread's root
// fiber builds a LIFO child.
//
//   auto* root = new thread::OrderedScheduler(thread::OrderedScheduler::kFifo, domain);
//   auto* child = new thread::OrderedScheduler(thread::OrderedScheduler::kLifo, root, 1);
//   ...
//   child->Release();  // the last reference destroys it
//
// Invariant (checked after every policy call in debug builds):
// active slots = min(slots, runnable schedulables), so an activated slot
// always finds a queued schedulable.
//
// Thread-safety: every policy call runs as one request under the
// scheduler's CombiningLock; any thread may call them.
#ifndef BASE_SCHEDULING_ORDERED_SCHEDULER_H_
#define BASE_SCHEDULING_ORDERED_SCHEDULER_H_

#include <cstdint>

#include "absl/container/inlined_vector.h"
#include "base/scheduling/combining_lock.h"
#include "base/scheduling/domain.h"

namespace thread {

class OrderedScheduler : public base::scheduling::Scheduler {
 public:
  enum Mode : int32_t { kFifo = 0, kLifo = 1 };
  using Schedulable = base::scheduling::Schedulable;

  // The root scheduler of `domain`.
  OrderedScheduler(Mode mode, base::scheduling::Domain* domain);
  // A child of `parent` with `num_slots` slots.
  OrderedScheduler(Mode mode, base::scheduling::Scheduler* parent, int32_t num_slots);

  Schedulable* OnRunnable(Schedulable* s) override;
  Schedulable* PickNext(Schedulable* slot, Schedulable* previous, bool previous_runnable) override;
  bool OnYield(Schedulable* slot, Schedulable* previous, bool previous_runnable) override;

  // Snapshot of the policy state, for tests and debugging.
  struct Counts {
    int32_t active = 0;
    int32_t runnable = 0;
    int32_t queued = 0;
    int32_t free_slots = 0;
  };
  Counts GetCounts();

 protected:
  ~OrderedScheduler() override;

 private:
  void CreateSlots();
  void PushHead(Schedulable* s);
  void PushTail(Schedulable* s);
  Schedulable* PopHead();
  void FreeSlot(Schedulable* slot);
  void CheckInvariant() const;

  base::scheduling::CombiningLock lock_;
  const int32_t lifo_;
  int32_t active_ = 0;
  int32_t runnable_ = 0;
  Schedulable* head_ = nullptr;
  Schedulable* tail_ = nullptr;
  absl::InlinedVector<Schedulable*, 2> free_slots_;
};

}  // namespace thread

#endif  // BASE_SCHEDULING_ORDERED_SCHEDULER_H_
