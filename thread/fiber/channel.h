// ChannelState: a bounded, typed, many-producer, many-consumer queue between
// threads and fibers whose two ends take part in select (thread/select.h).
//
// A read or a write is one case of a select, so a caller can wait on
// several channels and events at once with a deadline; Read and Write are a
// select with that one case and no deadline.
//
//   thread::internal::ChannelState<int> channel(/*capacity=*/200);
//   channel.Write(7);                       // blocks while the channel is full
//   int value;
//   if (channel.Read(&value)) ...           // false: closed and empty
//   channel.Close();                        // by the channel's one owner
//
// Capacity 0 is a rendezvous: a write completes only by a direct hand-off
// to a reader. Elements leave in the order they entered; writers blocked on
// a full channel are served oldest first; a writer hands off directly only
// to a waiting reader, and readers wait only while nothing is buffered, so
// a hand-off never overtakes buffered elements. A select never pairs its
// own read and write cases.
//
// After Close reads return the buffered elements and then complete at once
// with ok false. Misuse is fatal: writing to a closed channel ("Calling
// Write() on closed channel"), closing twice ("Calling Close() on closed
// channel"), closing while a writer is blocked ("Calling Close() on channel
// with blocked writers"; a writer whose select was decided by another case
// is not blocked, even while it is still listed).
//
// Instantiated for int, bool and std::function<void()>.
//
// Thread-safety: every operation may run on any thread. Lock order: the
// channel's mutex, then selector mutexes (two in ascending address order).
// A hand-off of a std::function destroys the reader's old target under the
// channel mutex and two selector locks: such a destructor must not block.
#ifndef THREAD_FIBER_CHANNEL_H_
#define THREAD_FIBER_CHANNEL_H_

#include <cstddef>
#include <functional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "thread/select.h"

namespace thread::internal {

// Moves the element at `source` into `destination`: move-assigned when
// `destination_live` (a reader's variable), move-constructed into raw
// storage otherwise (a ring slot).
using ChannelTransfer = void (*)(void* source, void* destination, bool destination_live);

// Completes `w`, whose selector the caller holds: `picked` must be -1
// (else fatal, "Double-notifying selector"); unlinks `w` from `*list` when
// it is queued there, sets `picked` to its index and signals the selector.
void NotifyWaiter(Waiter** list, Waiter* w);

// The two waiter lists of a channel and the operations on them; every one
// runs under the channel's mutex.
class ChannelWaiters {
 protected:
  ChannelWaiters() = default;
  ChannelWaiters(const ChannelWaiters&) = delete;
  ChannelWaiters& operator=(const ChannelWaiters&) = delete;

  // NotifyWaiter on the reader (writer) list, then releases `w`'s selector.
  void NotifyReader(Waiter* w);
  void NotifyWriter(Waiter* w);
  // The oldest queued writer (reader) of another select than `w`'s whose
  // select is undecided while `w`'s is too; both selectors are held on
  // return (taken in ascending address order). Null when there is none.
  Waiter* FindWriter(Waiter* w);
  Waiter* FindReader(Waiter* w);
  // The oldest queued writer whose select is undecided, its selector held
  // on return; null when there is none.
  Waiter* FindWaitingWriter();
  // Whether a queued writer's select is still undecided: only such a
  // writer is blocked.
  bool HasBlockedWriter();
  // Completes every queued reader whose select is undecided with ok false.
  void WakeReadersOnClose();

  Waiter* waiting_readers_ = nullptr;
  Waiter* waiting_writers_ = nullptr;
};

template <typename T>
class ChannelState : private ChannelWaiters {
 public:
  // The reading end.
  class Rd final : public Selectable {
   public:
    // The case that reads one element into `*destination` and sets `*ok`
    // (false once the channel is closed and empty).
    SelectCase OnRead(T* destination, bool* ok) { return SelectCase{this, destination, ok}; }
    bool TrySelect(Waiter* w, bool enqueue) override { return state_->TryRead(w, enqueue); }
    void Unlink(Waiter* w) override { state_->UnlinkWaiter(&state_->waiting_readers_, w); }

   private:
    friend class ChannelState;
    explicit Rd(ChannelState* state) : state_(state) {}
    ChannelState* const state_;
  };

  // The writing end.
  class Wr final : public Selectable {
   public:
    // The case that moves `*source` into the channel.
    SelectCase OnWrite(T* source) {
      return SelectCase{this, source, reinterpret_cast<void*>(&ChannelState::Transfer)};
    }
    bool TrySelect(Waiter* w, bool enqueue) override { return state_->TryWrite(w, enqueue); }
    void Unlink(Waiter* w) override { state_->UnlinkWaiter(&state_->waiting_writers_, w); }

   private:
    friend class ChannelState;
    explicit Wr(ChannelState* state) : state_(state) {}
    ChannelState* const state_;
  };

  // A channel that buffers up to `capacity` elements. The largest size_t is
  // fatal ("capacity_ < std::numeric_limits<size_t>::max()"), as is a ring
  // that cannot be allocated.
  explicit ChannelState(size_t capacity);
  // Destroys the buffered elements. REQUIRES: no select waits on an end.
  ~ChannelState();
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  Rd* reader() { return &reader_; }
  Wr* writer() { return &writer_; }
  size_t capacity() const { return capacity_; }

  // Blocking read: true with the next element in `*destination`, false once
  // the channel is closed and empty.
  bool Read(T* destination);
  // Blocking write of `value`. Fatal on a closed channel.
  void Write(T value);
  // Closes the channel; blocked readers complete with ok false.
  void Close();

  // The element type's transfer routine.
  static void Transfer(void* source, void* destination, bool destination_live);

 private:
  bool TryRead(Waiter* w, bool enqueue);
  bool TryWrite(Waiter* w, bool enqueue);
  void UnlinkWaiter(Waiter** list, Waiter* w);
  // Runs the transfer routine of the write case of `writer`.
  static void TransferFrom(Waiter* writer, void* destination, bool destination_live);
  T* Slot(size_t index) { return ring_ + index; }

  const size_t capacity_;
  absl::Mutex mu_;
  T* ring_;  // capacity_ + 1 slots of raw storage
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  Rd reader_{this};
  Wr writer_{this};
};

extern template class ChannelState<int>;
extern template class ChannelState<bool>;
extern template class ChannelState<std::function<void()>>;

}  // namespace thread::internal

#endif  // THREAD_FIBER_CHANNEL_H_
