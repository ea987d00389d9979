/*
 * Implements the channel's ring buffer and its direct hand-off between select waiters. A read or
 * write case reaches TryRead or TryWrite under the channel mutex. A writer first looks for a
 * queued reader, and a reader on an empty channel looks for a queued writer, so the element moves
 * straight across. Otherwise the ring is used, and only when neither path can complete is the
 * waiter queued. Pairing locks both selectors in address order and takes a waiter only while both
 * selects are undecided. NotifyWaiter marks each completed side, unlinks it and lets its selector
 * go, while waiters whose select another case decided stay listed and are skipped.
 */
#include "thread/fiber/channel.h"

#include <functional>
#include <limits>
#include <new>
#include <utility>

#include "base/logging.h"
#include "base/tsan_mutex.h"

namespace thread::internal {
namespace {

// Locks the selectors of `a` and `b` in ascending address order.
void LockPair(Selector* a, Selector* b) {
  // Two threads pairing the same two selectors from opposite sides would otherwise lock them in
  // opposite orders and could deadlock; after the swap the lower address is locked first.
  if (b < a) std::swap(a, b);
  base::TsanMutexLockOf(&a->mu);
  base::TsanMutexLockOf(&b->mu);
}

// Release order does not matter, so no swap is needed here.
void UnlockPair(Selector* a, Selector* b) {
  base::TsanMutexUnlockOf(&a->mu);
  base::TsanMutexUnlockOf(&b->mu);
}

bool Undecided(Selector* sel) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sel->mu) { return sel->picked == -1; }

// The oldest waiter of `list` that can pair with `w` (see FindWriter).
Waiter* FindPartner(Waiter* list, Waiter* w) {
  // The list is circular with `list` as its oldest entry, so the walk ends on returning to
  // `first`. Entries of `w`'s own select are skipped, so a select never pairs its read case with
  // its write case. On success both selectors stay locked for the caller's two Notify calls.
  Waiter* const first = list;
  if (first == nullptr) return nullptr;
  Waiter* v = first;
  do {
    if (v->sel != w->sel) {
      LockPair(v->sel, w->sel);
      if (Undecided(v->sel) && Undecided(w->sel)) return v;
      // A decided `v` is only a stale entry and the walk goes on; a decided `w` ends it.
      const bool own_decided = !Undecided(w->sel);
      UnlockPair(v->sel, w->sel);
      if (own_decided) return nullptr;  // `w` can pair with nobody now
    }
    v = v->next;
  } while (v != first);
  return nullptr;
}

}  // namespace

// Thread-safety analysis is off because the caller holds the selector lock, which cannot be named
// here. A non-null `prev` marks a linked waiter; one that never queued is left alone. `picked` is
// set before the signal so the woken select sees which case won.
void NotifyWaiter(Waiter** list, Waiter* w) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Selector* const sel = w->sel;
  CHECK(sel->picked == -1) << "Double-notifying selector";
  if (w->prev != nullptr) RemoveWaiter(list, w);
  sel->picked = w->index;
  sel->cv.Signal();
}

void ChannelWaiters::NotifyReader(Waiter* w) {
  // The selector is read before NotifyWaiter because the signalled select may return and end `w`'s
  // lifetime before the unlock.
  Selector* const sel = w->sel;
  NotifyWaiter(&waiting_readers_, w);
  base::TsanMutexUnlockOf(&sel->mu);  // `w` may be gone from here on
}

void ChannelWaiters::NotifyWriter(Waiter* w) {
  Selector* const sel = w->sel;
  NotifyWaiter(&waiting_writers_, w);
  base::TsanMutexUnlockOf(&sel->mu);
}

Waiter* ChannelWaiters::FindWriter(Waiter* w) { return FindPartner(waiting_writers_, w); }

Waiter* ChannelWaiters::FindReader(Waiter* w) { return FindPartner(waiting_readers_, w); }

Waiter* ChannelWaiters::FindWaitingWriter() {
  // Unlike FindPartner there is no second select to check. It is called after the reader that made
  // room was already notified, so that reader's own write case is decided and is skipped.
  Waiter* const first = waiting_writers_;
  if (first == nullptr) return nullptr;
  Waiter* v = first;
  do {
    base::TsanMutexLockOf(&v->sel->mu);
    if (Undecided(v->sel)) return v;
    base::TsanMutexUnlockOf(&v->sel->mu);
    v = v->next;
  } while (v != first);
  return nullptr;
}

bool ChannelWaiters::HasBlockedWriter() {
  // FindWaitingWriter keeps the found writer's selector locked; only the yes or no is needed, so
  // it is released.
  Waiter* const v = FindWaitingWriter();
  if (v == nullptr) return false;
  base::TsanMutexUnlockOf(&v->sel->mu);
  return true;
}

void ChannelWaiters::WakeReadersOnClose() {
  Waiter* const first = waiting_readers_;
  if (first == nullptr) return;
  // Notifying unlinks a reader: walk a snapshot of the list. Decided
  // readers stay listed until their selects unlink them.
  Waiter* v = first;
  Waiter* const last = first->prev;
  while (true) {
    // `next` and `at_end` are read before notifying, since NotifyReader unlinks `v` and its select
    // may then destroy it.
    Waiter* const next = v->next;
    const bool at_end = v == last;
    Selector* const sel = v->sel;
    base::TsanMutexLockOf(&sel->mu);
    // For a read case arg2 is the caller's `ok`; it is cleared before the notify makes the result
    // visible.
    if (Undecided(sel)) {
      *static_cast<bool*>(v->c->arg2) = false;
      NotifyReader(v);  // unlocks
    } else {
      base::TsanMutexUnlockOf(&sel->mu);
    }
    if (at_end) break;
    v = next;
  }
}

template <typename T>
ChannelState<T>::ChannelState(size_t capacity) : capacity_(capacity) {
  // Keeps capacity_ + 1 from overflowing.
  CHECK(capacity_ < std::numeric_limits<size_t>::max());
  // A ring whose byte size does not fit in size_t cannot be allocated.
  const bool fits = capacity_ + 1 <= std::numeric_limits<size_t>::max() / sizeof(T);
  // The nothrow, aligned form returns null instead of throwing, so both an allocation failure and
  // the size overflow reach the fatal log below.
  ring_ = fits ? static_cast<T*>(::operator new((capacity_ + 1) * sizeof(T),
                                                std::align_val_t{alignof(T)}, std::nothrow))
               : nullptr;
  if (ring_ == nullptr) {
    LOG(FATAL) << "Check failed: static_cast<T*>( ::operator new((capacity_ + 1) * sizeof(T), "
                  "std::align_val_t{alignof(T)}, std::nothrow)) ";
  }
}

template <typename T>
ChannelState<T>::~ChannelState() {
  {
    base::TsanMutexLock lock(&mu_);
    // Live elements run from head_ for count_ slots, wrapping at capacity_. With capacity 3, head
    // 2 and count 2, slots 2 and 0 are destroyed. A capacity-0 channel never holds an element, so
    // the wrap is never computed.
    for (size_t i = 0, slot = head_; i < count_; ++i) {
      Slot(slot)->~T();
      slot = slot + 1 == capacity_ ? 0 : slot + 1;
    }
    count_ = 0;
  }
  ::operator delete(ring_, std::align_val_t{alignof(T)});
}

template <typename T>
void ChannelState<T>::Transfer(void* source, void* destination, bool destination_live) {
  T* const from = static_cast<T*>(source);
  // A reader's variable already holds a T and is move-assigned, while a ring slot is raw storage
  // and gets a placement-new. The source stays the writer's, left moved-from, for its owner to
  // destroy.
  if (destination_live) {
    *static_cast<T*>(destination) = std::move(*from);
  } else {
    new (destination) T(std::move(*from));
  }
}

template <typename T>
void ChannelState<T>::TransferFrom(Waiter* writer, void* destination, bool destination_live) {
  // OnWrite stored the element pointer in arg1 and this type's Transfer in arg2, so the move runs
  // through the writer's own routine.
  reinterpret_cast<ChannelTransfer>(writer->c->arg2)(writer->c->arg1, destination,
                                                     destination_live);
}

template <typename T>
bool ChannelState<T>::TryRead(Waiter* w, bool enqueue) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  // Returns true once the select is settled, by this case or another, and false when the read must
  // wait. With `enqueue` false the waiter is left unlinked.
  base::TsanMutexLock lock(&mu_);
  Selector* const sel = w->sel;
  T* const destination = static_cast<T*>(w->c->arg1);
  bool* const ok = static_cast<bool*>(w->c->arg2);
  if (count_ == 0) {
    // A direct hand-off from a queued writer is tried only when nothing is buffered.
    if (Waiter* const v = FindWriter(w)) {
      TransferFrom(v, destination, /*destination_live=*/true);
      *ok = true;
      // FindWriter left both selectors locked; each Notify releases one.
      NotifyReader(w);
      NotifyWriter(v);
      return true;
    }
    base::TsanMutexLockOf(&sel->mu);
    // Another case may have won, even during the partner search; the channel is then left
    // untouched.
    if (!Undecided(sel)) {
      base::TsanMutexUnlockOf(&sel->mu);
      return true;
    }
    if (closed_) {
      *ok = false;
      NotifyReader(w);
      return true;
    }
    if (enqueue) AppendWaiter(&waiting_readers_, w);
    base::TsanMutexUnlockOf(&sel->mu);
    return false;
  }
  base::TsanMutexLockOf(&sel->mu);
  if (!Undecided(sel)) {
    base::TsanMutexUnlockOf(&sel->mu);
    return true;
  }
  // The head moves out by assignment, and its slot is destroyed back to raw storage ready for a
  // placement-new.
  T* const oldest = Slot(head_);
  *destination = std::move(*oldest);
  oldest->~T();
  *ok = true;
  --count_;
  head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  NotifyReader(w);
  // Room was made: the oldest blocked writer moves its element in.
  if (Waiter* const v = FindWaitingWriter()) {
    // The tail is the slot just freed. With capacity 2, head 0 and count 2, the read leaves head 1
    // and count 1, and (1 + 1) % 2 = 0.
    TransferFrom(v, Slot((head_ + count_) % capacity_), /*destination_live=*/false);
    ++count_;
    NotifyWriter(v);
  }
  return true;
}

template <typename T>
bool ChannelState<T>::TryWrite(Waiter* w, bool enqueue) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  base::TsanMutexLock lock(&mu_);
  // A write after Close is fatal with the header's message before any waiter is touched.
  if (closed_) {
    // The check as the owner's view of the channel reads it.
    const ChannelState* const ch = this;
    CHECK(!ch->closed_) << "Calling Write() on closed channel";
  }
  // The reader's arg1 is its live destination and its arg2 is its ok flag.
  if (Waiter* const r = FindReader(w)) {
    TransferFrom(w, r->c->arg1, /*destination_live=*/true);
    *static_cast<bool*>(r->c->arg2) = true;
    NotifyReader(r);
    NotifyWriter(w);
    return true;
  }
  Selector* const sel = w->sel;
  base::TsanMutexLockOf(&sel->mu);
  if (!Undecided(sel)) {
    base::TsanMutexUnlockOf(&sel->mu);
    return true;
  }
  // A full ring waits here, and so does every write to a capacity-0 channel that found no reader.
  // That early return also keeps the modulo below from dividing by zero.
  if (count_ >= capacity_) {
    if (enqueue) AppendWaiter(&waiting_writers_, w);
    base::TsanMutexUnlockOf(&sel->mu);
    return false;
  }
  const size_t slot = (head_ + count_) % capacity_;  // capacity_ > count_ >= 0
  ++count_;
  // The slot is raw storage, so Transfer constructs into it; all of this runs under mu_.
  TransferFrom(w, Slot(slot), /*destination_live=*/false);
  NotifyWriter(w);
  return true;
}

template <typename T>
void ChannelState<T>::UnlinkWaiter(Waiter** list, Waiter* w) {
  // Taking the channel mutex orders this after any notify; a null prev means a notify already
  // unlinked the waiter.
  base::TsanMutexLock lock(&mu_);
  if (w->prev != nullptr) RemoveWaiter(list, w);
}

template <typename T>
bool ChannelState<T>::Read(T* destination) {
  // Select returns only after the case completed, and every completing path writes `ok`.
  bool ok = false;
  const SelectCase cases[] = {reader_.OnRead(destination, &ok)};
  Select(cases);
  return ok;
}

template <typename T>
void ChannelState<T>::Write(T value) {
  // The case points at this by-value parameter, which lives until Select returns, so the element
  // is moved out of it.
  const SelectCase cases[] = {writer_.OnWrite(&value)};
  Select(cases);
}

template <typename T>
void ChannelState<T>::Close() {
  base::TsanMutexLock lock(&mu_);
  CHECK(!closed_) << "Calling Close() on closed channel";
  // Only writers whose selects are undecided are blocked: a writer whose
  // select another case decided stays listed until its select unlinks it,
  // and closing then is legal.
  if (HasBlockedWriter()) {
    LOG(FATAL) << "Check failed: waiting_writers_ == nullptr "
               << "Calling Close() on channel with blocked writers";
  }
  // mu_ is held throughout, so no reader can queue between setting the flag and the wake-up; later
  // reads see closed_ in TryRead.
  closed_ = true;
  WakeReadersOnClose();
}

// Only these three element types get member definitions, and the header's extern declarations make
// any other type fail to link.
template class ChannelState<int>;
template class ChannelState<bool>;
template class ChannelState<std::function<void()>>;

}  // namespace thread::internal
