/*
 * Implements a scheduler with one run queue, ordered FIFO or LIFO, and a stack of free slots.
 * OnRunnable queues a schedulable and hands out a free slot while fewer than num_slots() are
 * active; PickNext, called by that slot afterwards, pops the queue, lets a yielding schedulable
 * keep running when nothing waits, or frees the slot when its schedulable blocked and nothing is
 * queued. All queue and count state changes inside lock_.Run, keeping active_ equal to
 * min(num_slots(), runnable_), where runnable_ counts running plus queued schedulables.
 */
#include "base/scheduling/ordered_scheduler.h"

#include <algorithm>

#include "absl/base/internal/raw_logging.h"

namespace thread {

using base::scheduling::Schedulable;

OrderedScheduler::OrderedScheduler(Mode mode, base::scheduling::Domain* domain)
    : Scheduler(domain), lifo_(mode) {
  CreateSlots();
}

OrderedScheduler::OrderedScheduler(Mode mode, base::scheduling::Scheduler* parent,
                                   int32_t num_slots)
    : Scheduler(parent, num_slots), lifo_(mode) {
  CreateSlots();
}

// Every slot starts on the free list, so active_ and runnable_ both start at 0.
void OrderedScheduler::CreateSlots() {
  free_slots_.reserve(num_slots());
  for (int32_t i = 0; i < num_slots(); ++i) free_slots_.push_back(CreateSlot());
}

OrderedScheduler::~OrderedScheduler() {
  for (Schedulable* slot : free_slots_) DestroySlot(slot);
}

void OrderedScheduler::PushHead(Schedulable* s) {
  s->queue_next = head_;
  head_ = s;
  if (tail_ == nullptr) tail_ = s;
}

void OrderedScheduler::PushTail(Schedulable* s) {
  s->queue_next = nullptr;
  if (tail_ == nullptr) {
    head_ = tail_ = s;
  } else {
    tail_->queue_next = s;
    tail_ = s;
  }
}

Schedulable* OrderedScheduler::PopHead() {
  Schedulable* s = head_;
  if (s == nullptr) return nullptr;
  head_ = s->queue_next;
  if (head_ == nullptr) tail_ = nullptr;
  s->queue_next = nullptr;
  return s;
}

void OrderedScheduler::FreeSlot(Schedulable* slot) {
  free_slots_.push_back(slot);
  --active_;
}

void OrderedScheduler::CheckInvariant() const {
#ifndef NDEBUG
  ABSL_RAW_CHECK(active_ == std::min(num_slots(), runnable_),
                 "active slots != min(slots, runnable schedulables)");
#endif
}

// With 2 slots, the first two calls each return a free slot for the parent to activate; a third
// finds active_ at 2 and returns null, leaving its schedulable queued.
Schedulable* OrderedScheduler::OnRunnable(Schedulable* s) {
  Schedulable* activated = nullptr;
  lock_.Run([&] {
    if (lifo_ != 0) {
      PushHead(s);
    } else {
      PushTail(s);
    }
    ++runnable_;
    if (active_ < num_slots()) {
      ++active_;
      activated = free_slots_.back();
      free_slots_.pop_back();
    }
    CheckInvariant();
  });
  return activated;
}

Schedulable* OrderedScheduler::PickNext(Schedulable* slot, Schedulable* previous,
                                        bool previous_runnable) {
  Schedulable* next = nullptr;
  lock_.Run([&] {
    if (previous == nullptr) {
      next = PopHead();
      ABSL_RAW_CHECK(next != nullptr, "an activated slot found no runnable schedulable");
    } else if (previous_runnable) {
      // A yield with an empty queue keeps running; runnable_ is unchanged either way because
      // previous stays runnable.
      if (head_ == nullptr) {
        next = previous;
      } else {
        next = PopHead();
        // Also in LIFO mode: a schedulable that gives way waits its turn.
        PushTail(previous);
      }
    } else {
      // Since runnable_ counts running plus queued, old_runnable minus active_ is the queue
      // length; when nothing is queued the slot is freed. Example: 2 slots, 3 runnable, one
      // blocks: 2 < 3, so the slot takes the queued head.
      const int32_t old_runnable = runnable_--;
      if (active_ >= old_runnable) {
        FreeSlot(slot);
      } else {
        next = PopHead();
      }
    }
    CheckInvariant();
  });
  return next;
}

bool OrderedScheduler::OnYield(Schedulable* slot, Schedulable* previous, bool previous_runnable) {
  bool stays = true;
  lock_.Run([&] {
    if (previous_runnable) {
      PushTail(previous);
    } else {
      const int32_t old_runnable = runnable_--;
      if (active_ >= old_runnable) {
        FreeSlot(slot);
        stays = false;
      }
    }
  });
  return stays;
}

OrderedScheduler::Counts OrderedScheduler::GetCounts() {
  Counts counts;
  lock_.Run([&] {
    counts.active = active_;
    counts.runnable = runnable_;
    // Walks the whole queue while holding the lock.
    for (Schedulable* s = head_; s != nullptr; s = s->queue_next) ++counts.queued;
    counts.free_slots = static_cast<int32_t>(free_slots_.size());
  });
  return counts;
}

}  // namespace thread
