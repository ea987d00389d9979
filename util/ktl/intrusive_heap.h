// IntrusiveHeap: a binary min-heap of pointers whose elements know their own
// position, so that any element can be removed in O(log n) without a search.
//
//   struct Timer { double when; int64_t heap_index = -1; };
//   struct TimerHeapTraits {
//     static bool Less(const Timer* a, const Timer* b) { return a->when < b->when; }
//     static int64_t& Index(Timer* t) { return t->heap_index; }
//   };
//   util::ktl::IntrusiveHeap<Timer, TimerHeapTraits> heap;
//   heap.Push(&timer);               // O(log n)
//   Timer* first = heap.Top();       // the element with the least key
//   heap.Remove(&timer);             // O(log n); its index becomes -1
//
// Traits supply `Less` (the order) and `Index` (a reference to the int64_t
// field in which the heap keeps each element's position; -1 while the
// element is not in a heap). Elements are not owned.
//
// Ties are not ordered: an element rises above an ancestor that is not
// below it, and sifting down moves a child that is not above the element
// up. Among equal keys no order is promised.
//
// Thread-safety: none; the owner guards the heap and its elements' index
// fields with its own lock.
#ifndef UTIL_KTL_INTRUSIVE_HEAP_H_
#define UTIL_KTL_INTRUSIVE_HEAP_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace util::ktl {

template <typename T, typename Traits>
class IntrusiveHeap {
 public:
  IntrusiveHeap() = default;
  IntrusiveHeap(const IntrusiveHeap&) = delete;
  IntrusiveHeap& operator=(const IntrusiveHeap&) = delete;

  bool empty() const { return elements_.empty(); }
  size_t size() const { return elements_.size(); }

  // The element with the least key. REQUIRES: !empty().
  T* Top() const { return elements_.front(); }

  // Whether `t` is an element of this heap (its index names its own slot).
  bool Contains(T* t) const {
    const int64_t index = Traits::Index(t);
    return index >= 0 && static_cast<size_t>(index) < elements_.size() &&
           elements_[static_cast<size_t>(index)] == t;
  }

  // Appends `t` and sifts it up. REQUIRES: `t` is in no heap.
  void Push(T* t) {
    elements_.push_back(t);
    Traits::Index(t) = static_cast<int64_t>(elements_.size() - 1);
    SiftUp(elements_.size() - 1);
  }

  // Removes `t`: the last element fills its slot and is moved up or down
  // into order; `t`'s index becomes -1. A `t` that is not in this heap is
  // the fatal check "Contains(t)".
  void Remove(T* t) {
    CHECK(Contains(t));
    const size_t hole = static_cast<size_t>(Traits::Index(t));
    Traits::Index(t) = -1;
    T* const last = elements_.back();
    elements_.pop_back();
    if (hole == elements_.size()) return;  // `t` was the last element
    Place(hole, last);
    if (hole > 0 && !Traits::Less(elements_[Parent(hole)], last)) {
      SiftUp(hole);
    } else {
      SiftDown(hole);
    }
  }

 private:
  static size_t Parent(size_t i) { return (i - 1) / 2; }

  void Place(size_t i, T* t) {
    elements_[i] = t;
    Traits::Index(t) = static_cast<int64_t>(i);
  }

  void SiftUp(size_t i) {
    T* const t = elements_[i];
    while (i > 0) {
      const size_t parent = Parent(i);
      if (Traits::Less(elements_[parent], t)) break;
      Place(i, elements_[parent]);
      i = parent;
    }
    Place(i, t);
  }

  void SiftDown(size_t i) {
    T* const t = elements_[i];
    const size_t n = elements_.size();
    while (true) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && Traits::Less(elements_[child + 1], elements_[child])) ++child;
      if (Traits::Less(t, elements_[child])) break;
      Place(i, elements_[child]);
      i = child;
    }
    Place(i, t);
  }

  std::vector<T*> elements_;
};

}  // namespace util::ktl

#endif  // UTIL_KTL_INTRUSIVE_HEAP_H_
