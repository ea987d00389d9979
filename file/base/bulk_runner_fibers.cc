// The bulk runner on fibers: each task a closure fiber under one dynamic
// fiber per run, the caller's cancellation its current fiber's and its
// deadline its execution context's, and an index channel that hands out
// work without a kernel wake-up per index.
//
// Why the channel is not a plain fiber channel: the workers of a run share
// the CPU slots of the caller's fiber tree (one by default,
// --fiber_scheduler_default_slots), and every file operation an item makes
// is a potentially blocking region, which gives the slot to the next
// runnable worker. A hundred runnable workers on one slot therefore pay a
// kernel hand-off and wake-up per item, one after the other, which on a
// fast file system costs many times the item itself; and a channel that
// wakes a reader per written element, and the blocked writer per read one,
// adds two more. So:
//
// - Indices are consecutive, so the channel is two counters: `written_`
//   (indices [0, written_) handed out) and `taken_` (indices [0, taken_)
//   taken by readers). A write that finds room publishes the next index
//   with one store; a read takes one with a compare-and-swap. No lock and
//   no wake-up on either path while the channel is neither empty nor full.
// - A full channel parks the writer until half of it is free again: one
//   wake-up of the writer per half channel, not per index.
// - Readers that are not needed park. As many readers stay active as the
//   caller's tree has slots (more would only pass the slots around). A
//   reader whose items are slow (they block: latency worth overlapping)
//   unparks another while indices wait, so on a slow file system the active
//   readers double every other item time up to all of them. A reader whose
//   item was quick parks again while enough other readers make progress.
// - A reader whose items are quick keeps its slot through them (its thread
//   runs them with rescheduling disabled, so their blocking calls do not
//   give the slot away): a hand-off would cost more than such a call. Its
//   first slow item hands the slot on again.
// - Items that wait for other items never leave waiting indices without a
//   reader: a reader held in a long item does not count as making progress,
//   the writer, when a full channel sees no index taken for kStallCheck,
//   unparks one reader per held one (at least one), and closing the channel
//   unparks every reader.
//
// Each reader holds at most the one index it took last, so the run keeps
// the bounds of one index per read: 100 items in flight, 200 waiting
// indices.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/scheduling/domain.h"
#include "file/base/bulk_runner.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/fiber.h"
#include "thread/select.h"

namespace file::bulk_internal {
namespace {

// The tasks are children of a dynamic fiber made for the group; joining the
// group finishes and joins it, which waits for every child.
class FiberGroup : public Runner::Group {
 public:
  FiberGroup() : parent_(thread::NewDynamicFiber()) {}
  ~FiberGroup() override {
    Join();
    thread::DeleteFiber(parent_);
  }

  void Start(std::function<void()> task) override {
    // The fiber deletes itself once it has run.
    new thread::Fiber(parent_, std::move(task));
  }

  void Join() override {
    if (joined_) return;
    joined_ = true;
    thread::FinishAndJoin(parent_);
  }

 private:
  thread::Fiber* const parent_;
  bool joined_ = false;
};

// An item that runs at least this long counts as slow: it blocked, and its
// latency is worth overlapping with other items; a shorter one is quick. A
// millisecond of file-system latency is well above it, a stat on tmpfs
// well below.
constexpr int64_t kSlowItemNs = 250 * 1000;
// Items in a row that make a reader's items slow, or quick: one item may
// be slow because the reader's thread was preempted.
constexpr int kItemsInARow = 2;
// How long a writer waiting on a full channel lets the readers go without
// taking an index before it unparks more of them.
constexpr absl::Duration kStallCheck = absl::Milliseconds(5);
// Readers the channel follows one by one; later readers never park unless
// the channel is empty. Runs have kMaxItemsInFlight workers.
constexpr int kTrackedReaders = kMaxItemsInFlight;

// Readers that stay active while items are quick: as many as the calling
// fiber's tree has CPU slots (the workers share them) or, without a tree
// (fibers that are threads of their own), as many as the machine has CPUs.
int MinActiveReaders() {
  const thread::Fiber* caller = thread::CurrentFiberIfAny();
  if (caller != nullptr && caller->tree_scheduler() != nullptr) {
    return std::max(1, static_cast<int>(caller->tree_scheduler()->num_slots()));
  }
  return std::max(1, absl::base_internal::NumCPUs());
}

class BatchingChannel : public Runner::IndexChannel {
 public:
  explicit BatchingChannel(int capacity)
      : capacity_(capacity),
        room_threshold_(std::max(1, capacity / 2)),
        min_active_(MinActiveReaders()) {
    for (std::atomic<int64_t>& start : item_start_ns_) start.store(kParked, std::memory_order_relaxed);
  }

  // The write is ready at once when the channel has room, even past the
  // deadline. Otherwise it is a select over the calling fiber's
  // cancellation and the readers' signal that half the channel is free,
  // bounded by `deadline`. Choice: the writer waits for half the channel
  // rather than for one index, so a deadline that passes while less than
  // half of it is free stops the run up to half a channel earlier than an
  // index-by-index writer would.
  bool Write(int index, absl::Time deadline) override {
    ABSL_RAW_CHECK(index == written_.load(std::memory_order_relaxed),
                   "indices are written in order from 0");
    for (;;) {
      if (Room() > 0) {
        Publish(index + 1);
        return true;
      }
      // Full. Ask for the signal, then look again: the readers may have
      // made room before they could see the request.
      writer_waiting_.store(true, std::memory_order_seq_cst);
      if (Room() > 0) {
        writer_waiting_.store(false, std::memory_order_relaxed);
        continue;
      }
      const int taken_before = taken_.load(std::memory_order_relaxed);
      // The wait is cut into periods so that readers held in long items
      // cannot stall the run while other readers are parked.
      const absl::Time until = std::min(deadline, absl::Now() + kStallCheck);
      bool token = false;
      bool ok = false;
      const thread::internal::SelectCase cases[] = {thread::OnCancel(),
                                                    room_.reader()->OnRead(&token, &ok)};
      const int32_t picked = thread::SelectUntil(nullptr, until, cases);
      writer_waiting_.store(false, std::memory_order_relaxed);
      if (picked == 0) return false;
      if (picked == 1) continue;  // a signal (perhaps a stale one): look again
      if (until == deadline) return false;
      if (taken_.load(std::memory_order_relaxed) == taken_before) UnparkForStall();
    }
  }

  bool Read(Reader* reader, int* index) override {
    GiveSlotBack(reader);
    int64_t now = absl::GetCurrentTimeNanos();
    if (reader->id < 0) {
      reader->id = next_reader_id_.fetch_add(1, std::memory_order_relaxed);
      active_.fetch_add(1, std::memory_order_seq_cst);
      SetItemStart(reader, kBetweenItems);
      // A new reader steps aside while enough others make progress.
      if (active_.load(std::memory_order_relaxed) > min_active_) Park(reader, /*if_not_needed=*/true, now);
    } else {
      SetItemStart(reader, kBetweenItems);
      const bool slow = now - reader->previous_take_ns >= kSlowItemNs;
      reader->slow_items = slow ? reader->slow_items + 1 : 0;
      reader->quick_items = slow ? 0 : reader->quick_items + 1;
      if (reader->slow_items >= kItemsInARow && parked_hint_.load(std::memory_order_relaxed) > 0 &&
          Available()) {
        Unpark(1);
      } else if (!slow && active_.load(std::memory_order_relaxed) > min_active_) {
        Park(reader, /*if_not_needed=*/true, now);
      }
    }
    for (;;) {
      if (TryTake(index)) break;
      // Nothing to take. Once closed, written_ has its final value.
      if (closed_.load(std::memory_order_acquire)) {
        if (TryTake(index)) break;
        SetItemStart(reader, kParked);
        return false;
      }
      Park(reader, /*if_not_needed=*/false, now);
    }
    now = absl::GetCurrentTimeNanos();
    reader->previous_take_ns = now;
    SetItemStart(reader, now);
    if (writer_waiting_.load(std::memory_order_seq_cst) && Room() >= room_threshold_ &&
        writer_waiting_.exchange(false, std::memory_order_seq_cst)) {
      // At most one signal per wait; one the writer no longer needs only
      // makes its next wait look again.
      bool token = true;
      const thread::internal::SelectCase signal[] = {room_.writer()->OnWrite(&token)};
      thread::SelectUntil(nullptr, absl::InfinitePast(), signal);
    }
    if (reader->quick_items >= kItemsInARow) {
      reader->keeps_slot = base::scheduling::SchedulingGuard::DisableRescheduling();
    }
    return true;
  }

  void Close() override {
    absl::MutexLock lock(&mu_);
    closed_.store(true, std::memory_order_release);
    cv_.SignalAll();
  }

 private:
  // Values of item_start_ns_ besides an item's start.
  static constexpr int64_t kParked = -1;
  static constexpr int64_t kBetweenItems = 0;

  // Ends what the reader's previous Read began for its item: blocking calls
  // give the slot away again, and the reader may block in the channel.
  static void GiveSlotBack(Reader* reader) {
    if (!reader->keeps_slot) return;
    reader->keeps_slot = false;
    base::scheduling::SchedulingGuard::EnableRescheduling();
  }

  int Room() const {
    return capacity_ - (written_.load(std::memory_order_seq_cst) -
                        taken_.load(std::memory_order_seq_cst));
  }
  bool Available() const {
    return taken_.load(std::memory_order_seq_cst) < written_.load(std::memory_order_seq_cst);
  }

  // Makes [0, end) available; wakes a reader when too few are active.
  void Publish(int end) {
    written_.store(end, std::memory_order_seq_cst);
    if (active_.load(std::memory_order_seq_cst) >= min_active_) return;
    absl::MutexLock lock(&mu_);
    if (active_.load(std::memory_order_relaxed) < min_active_) UnparkLocked(1);
  }

  bool TryTake(int* index) {
    int t = taken_.load(std::memory_order_seq_cst);
    while (t < written_.load(std::memory_order_acquire)) {
      if (taken_.compare_exchange_weak(t, t + 1, std::memory_order_seq_cst)) {
        *index = t;
        return true;
      }
    }
    return false;
  }

  void SetItemStart(const Reader* reader, int64_t value) {
    if (reader->id < kTrackedReaders) {
      item_start_ns_[reader->id].store(value, std::memory_order_relaxed);
    }
  }

  // Active tracked readers other than `except` that make progress (between
  // items or in an item that is not slow yet), and those held in a slow
  // item.
  struct Census {
    int progressing = 0;
    int held = 0;
  };
  Census Count(int64_t now, int except) const {
    Census census;
    const int readers = std::min(next_reader_id_.load(std::memory_order_relaxed), kTrackedReaders);
    for (int i = 0; i < readers; ++i) {
      if (i == except) continue;
      const int64_t start = item_start_ns_[i].load(std::memory_order_relaxed);
      if (start == kParked) continue;
      if (start == kBetweenItems || now - start < kSlowItemNs) {
        ++census.progressing;
      } else {
        ++census.held;
      }
    }
    return census;
  }

  // Parks the reader until it is unparked, the channel closes, or it is
  // needed: indices wait and fewer than min_active_ readers are active.
  // With `if_not_needed`, returns at once unless enough other readers make
  // progress. Park decisions are taken under mu_, one at a time, so that
  // two readers never both step aside for each other.
  void Park(Reader* reader, bool if_not_needed, int64_t now) {
    if (if_not_needed && reader->id >= kTrackedReaders) return;
    absl::MutexLock lock(&mu_);
    if (if_not_needed && (closed_.load(std::memory_order_relaxed) ||
                          active_.load(std::memory_order_relaxed) - 1 < min_active_ ||
                          Count(now, reader->id).progressing < min_active_)) {
      return;
    }
    // Pairs with Publish: either the writer sees this reader gone, or the
    // reader sees the writer's index.
    active_.fetch_sub(1, std::memory_order_seq_cst);
    SetItemStart(reader, kParked);
    SetParked(parked_ + 1);
    for (;;) {
      if (wake_tokens_ > 0) {
        // The unparker counted this reader active already.
        --wake_tokens_;
        break;
      }
      if (closed_.load(std::memory_order_relaxed) ||
          (active_.load(std::memory_order_seq_cst) < min_active_ && Available())) {
        SetParked(parked_ - 1);
        active_.fetch_add(1, std::memory_order_seq_cst);
        break;
      }
      cv_.Wait(&mu_);
    }
    SetItemStart(reader, kBetweenItems);
    // Back from parking, the reader hands its slot on in its first items
    // again: other readers may have been let go with it.
    reader->quick_items = 0;
  }

  void Unpark(int count) {
    absl::MutexLock lock(&mu_);
    UnparkLocked(count);
  }

  // Lets up to `count` parked readers go; each counts as active at once.
  void UnparkLocked(int count) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const int n = std::min(count, parked_);
    for (int i = 0; i < n; ++i) {
      SetParked(parked_ - 1);
      active_.fetch_add(1, std::memory_order_seq_cst);
      ++wake_tokens_;
      cv_.Signal();
    }
  }

  // No index was taken for a whole period while the writer waited: the
  // active readers are held in their items. One more reader per held one.
  void UnparkForStall() {
    absl::MutexLock lock(&mu_);
    UnparkLocked(std::max(1, Count(absl::GetCurrentTimeNanos(), -1).held));
  }

  void SetParked(int n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    parked_ = n;
    parked_hint_.store(n, std::memory_order_relaxed);
  }

  const int capacity_;
  // Free indices at which a waiting writer is signalled.
  const int room_threshold_;
  // Made on the caller's thread, whose fiber tree the workers share.
  const int min_active_;

  // The writer's side and the readers' side on cache lines of their own.
  alignas(64) std::atomic<int> written_{0};
  std::atomic<bool> closed_{false};
  alignas(64) std::atomic<int> taken_{0};
  // The writer waits for a signal on room_ (at most one token).
  std::atomic<bool> writer_waiting_{false};
  thread::internal::ChannelState<bool> room_{1};

  // Readers that have read and are not parked (or have been unparked).
  alignas(64) std::atomic<int> active_{0};
  std::atomic<int> next_reader_id_{0};
  // Per tracked reader: kParked, kBetweenItems or the start of its item.
  std::array<std::atomic<int64_t>, kTrackedReaders> item_start_ns_;

  absl::Mutex mu_;
  absl::CondVar cv_;
  // Parked readers not yet let go; parked_hint_ is the same, for a first
  // answer without the lock.
  int parked_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<int> parked_hint_{0};
  // Readers let go that have not woken yet.
  int wake_tokens_ ABSL_GUARDED_BY(mu_) = 0;
};

class FiberRunner : public Runner {
 public:
  std::unique_ptr<Group> NewGroup() override { return std::make_unique<FiberGroup>(); }
  std::unique_ptr<IndexChannel> NewChannel(int capacity) override {
    return std::make_unique<BatchingChannel>(capacity);
  }
  bool Cancelled() override { return thread::Cancelled(); }
  absl::Time Deadline() override { return base::Context::Current()->deadline(); }
  absl::Time Now() override { return absl::Now(); }
};

}  // namespace

Runner* DefaultRunner() {
  static Runner* const runner = new FiberRunner;
  return runner;
}

}  // namespace file::bulk_internal
