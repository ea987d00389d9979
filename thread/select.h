// Select: wait for the first of several cases to complete, with a deadline.
//
// A case is a read or a write on a channel end (thread/fiber/channel.h) or a
// one-shot event (PermanentEvent below). SelectUntil tries every case once,
// in random order, and completes at most one; when none is ready it queues
// a waiter on every target and blocks until one completes it or the
// deadline passes. Every blocking channel operation, and every wait for a
// fiber's cancellation or completion, is a select.
//
//   thread::PermanentEvent done;
//   int value;
//   bool ok;
//   const thread::internal::SelectCase cases[] = {
//       done.OnNotified(), channel.reader()->OnRead(&value, &ok)};
//   switch (thread::SelectUntil(nullptr, absl::Now() + absl::Seconds(1), cases)) {
//     case 0: ...  // done was notified
//     case 1: ...  // read `value` (ok false: the channel is closed and empty)
//     case -1: ... // the deadline passed
//   }
//
// Deadlines: absl::InfinitePast() makes the call non-blocking (nothing is
// queued; -1 when no case is ready now); absl::InfiniteFuture() waits
// without limit; any other deadline, even one already past, first tries
// every case and then waits until it. With no cases a blocking call waits
// until the deadline and returns -1.
//
// Lock order: a target's own lock (an event's spin lock, a channel's mutex)
// before selector mutexes; two selectors in ascending address order.
//
// Thread-safety: any thread may select on, notify or complete any target.
// The selector and its waiters live on the selecting thread's stack: a
// thread that completes a waiter sets its result, signals, unlocks the
// selector and then touches nothing of it.
#ifndef THREAD_SELECT_H_
#define THREAD_SELECT_H_

#include <atomic>
#include <cstdint>

#include "absl/base/internal/spinlock.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "absl/types/span.h"

namespace util {
class Clock;
}  // namespace util

namespace thread {
namespace internal {

class Selectable;

// One case of a select: its target and two arguments whose meaning belongs
// to the target (a read: destination and "ok" flag; a write: source and
// transfer routine; an event: none).
struct SelectCase {
  Selectable* target = nullptr;
  void* arg1 = nullptr;
  void* arg2 = nullptr;
};

// One select call's shared state. `picked` moves once, under `mu`, from -1
// to the index of the winning case, or to the number of cases when the
// deadline passed.
struct Selector {
  absl::Mutex mu;
  int32_t picked ABSL_GUARDED_BY(mu) = -1;
  absl::CondVar cv;
};

// One case of a select call while it is tried and queued. `prev` is null
// while the waiter is in no list.
struct Waiter {
  const SelectCase* c = nullptr;
  int32_t index = -1;
  Selector* sel = nullptr;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

// Circular doubly linked lists of waiters, by their head (null: empty).
// Appends `w` at the tail.
void AppendWaiter(Waiter** head, Waiter* w);
// Unlinks a queued `w` (the head moves to its successor when `w` was the
// head; the list empties when it was alone) and clears its links.
void RemoveWaiter(Waiter** head, Waiter* w);

// What a select waits on.
class Selectable {
 public:
  virtual ~Selectable() = default;
  // Tries to complete `w`'s case now; when that is not possible and
  // `enqueue` is true, queues `w` so that a later operation completes it.
  // True when the select is decided by this call (see each target for
  // whether a select decided elsewhere also counts).
  virtual bool TrySelect(Waiter* w, bool enqueue) = 0;
  // Removes a queued `w` whose select ended by another case or its
  // deadline; nothing when `w` is no longer queued.
  virtual void Unlink(Waiter* w) = 0;
};

}  // namespace internal

// A one-shot event: not notified at construction, notified for good by the
// first Notify. A select case on it completes once it is notified.
//
// Destruction waits for any notifier or selector still inside the event and
// keeps its spin lock held: the memory goes away with the object.
// REQUIRES: no select still waits on the event when it is destroyed.
class PermanentEvent final : public internal::Selectable {
 public:
  PermanentEvent() = default;
  ~PermanentEvent() override;
  PermanentEvent(const PermanentEvent&) = delete;
  PermanentEvent& operator=(const PermanentEvent&) = delete;

  // Sets the event and completes every queued waiter whose select is still
  // undecided. Later calls find nothing queued.
  void Notify();

  // Whether Notify has run; takes no lock.
  bool HasBeenNotified() const { return notified_.load(std::memory_order_acquire); }

  // The select case that completes once the event is notified.
  internal::SelectCase OnNotified() { return internal::SelectCase{this, nullptr, nullptr}; }

  // Notified: completes `w` when its select is undecided (true), false when
  // another case already won. Not notified: queues `w` when `enqueue`;
  // false.
  bool TrySelect(internal::Waiter* w, bool enqueue) override;
  void Unlink(internal::Waiter* w) override;

 private:
  absl::base_internal::SpinLock lock_;
  std::atomic<bool> notified_{false};
  internal::Waiter* waiters_ ABSL_GUARDED_BY(lock_) = nullptr;
};

// Waits until one of `cases` completes or `deadline` passes; returns the
// index of the completed case, or -1. `clock` (null: the real-time clock)
// is the clock `deadline` is read on: a clock other than the real-time one
// waits through its own AwaitWithDeadline. Up to four cases need no heap
// allocation.
int32_t SelectUntil(util::Clock* clock, absl::Time deadline,
                    absl::Span<const internal::SelectCase> cases);

// SelectUntil with no deadline.
inline int32_t Select(absl::Span<const internal::SelectCase> cases) {
  return SelectUntil(nullptr, absl::InfiniteFuture(), cases);
}

namespace internal {
// The shuffle's draw: the process-wide generator's next value. Exposed for
// tests.
uint32_t NextShuffleDraw();
// Replaces the generator's state (0 is replaced by a fixed non-zero value,
// as a zero seed is). For tests.
void SeedShuffleForTesting(uint32_t seed);
}  // namespace internal

}  // namespace thread

#endif  // THREAD_SELECT_H_
