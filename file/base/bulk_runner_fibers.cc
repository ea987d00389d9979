// The bulk runner on fibers: each task a closure fiber under one dynamic
// fiber per run, the index channel a ChannelState<int>, the caller's
// cancellation its current fiber's and its deadline its execution
// context's.
//
// Readers of the index channel park unless items prove slow. The workers
// of a run share the CPU slots of the caller's fiber tree (one by default);
// a hundred runnable workers outnumber them, and each item's blocking
// region then hands the slot to another worker and waits for one back: a
// kernel switch per item, run one after the other, which on a fast file
// system costs many times the item itself. So readers start parked but as
// many as the tree has slots; a reader whose previous item took less than
// kSlowItemNs parks again, and a reader whose item was slow (it blocked:
// latency worth overlapping) unparks one, so on a slow file system the
// active readers double every item time up to the hundred. Parking never
// costs an item its turn for good: closing the channel unparks everyone,
// and one parked reader (the sentinel) checks every kStallCheck that reads
// still progress; when they do not (items that wait for later items, or
// a very slow file system) every reader runs and none parks again in the
// run.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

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

// An item shorter than this counts as fast (no latency worth overlapping);
// a millisecond of file-system latency is well above it, a stat on tmpfs
// with its slot hand-offs well below.
constexpr int64_t kSlowItemNs = 500 * 1000;
// How often the sentinel looks for progress.
constexpr absl::Duration kStallCheck = absl::Milliseconds(5);

// Readers that stay active: as many as the calling fiber's tree has CPU
// slots (one by default, --fiber_scheduler_default_slots), or, for fibers
// that are threads of their own, as many as the machine has CPUs. More
// active readers than slots only pass the slots around.
int MinActiveReaders() {
  if (base::scheduling::Scheduler* tree = thread::CurrentFiber()->tree_scheduler()) {
    return std::max(1, static_cast<int>(tree->num_slots()));
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Where the readers of one channel park. Thread-safe.
class ParkingLot {
 public:
  // Parks the caller until unparked, the lot closes or reads stall;
  // returns at once when `max_parked` readers are parked already or the
  // lot is closed. `reads` counts the channel's reads.
  void Park(int max_parked, const std::atomic<int64_t>& reads) {
    // The common answer once the lot is full, without the lock.
    if (parked_hint_.load(std::memory_order_relaxed) >= max_parked) return;
    absl::MutexLock lock(&mu_);
    if (closed_ || stalled_ || parked_ >= max_parked) return;
    SetParked(parked_ + 1);
    const uint64_t wake_all = wake_all_;
    int64_t seen = reads.load(std::memory_order_relaxed);
    bool sentinel = false;
    while (!closed_ && wake_all_ == wake_all) {
      if (tokens_ > 0) {
        --tokens_;
        break;
      }
      if (!sentinel && !sentinel_taken_) sentinel = sentinel_taken_ = true;
      if (!sentinel) {
        cv_.Wait(&mu_);
        continue;
      }
      if (!cv_.WaitWithTimeout(&mu_, kStallCheck)) continue;
      const int64_t now = reads.load(std::memory_order_relaxed);
      if (now == seen) {
        // No read in a whole period: the active readers are stuck in
        // their items (waiting for later items, or on a very slow file
        // system). Everyone runs, and nobody parks again in this run.
        stalled_ = true;
        SetParked(parked_);  // the hint now keeps readers off the lock
        ++wake_all_;
        cv_.SignalAll();
        break;
      }
      seen = now;
    }
    SetParked(parked_ - 1);
    if (tokens_ > parked_) tokens_ = parked_;
    if (sentinel) {
      sentinel_taken_ = false;
      // Another parked reader takes over the watch.
      if (parked_ > 0) cv_.SignalAll();
    }
  }

  // Lets one parked reader go, if one is parked and not let go already.
  void UnparkOne() {
    if (parked_hint_.load(std::memory_order_relaxed) == 0) return;
    absl::MutexLock lock(&mu_);
    if (parked_ <= tokens_) return;
    ++tokens_;
    cv_.Signal();
  }

  // Lets every reader go; nobody parks from now on. The lot's lock makes
  // the closing visible to a reader about to park.
  void Close() {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    cv_.SignalAll();
  }

 private:
  void SetParked(int n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    parked_ = n;
    parked_hint_.store(stalled_ ? std::numeric_limits<int>::max() : n, std::memory_order_relaxed);
  }

  absl::Mutex mu_;
  absl::CondVar cv_;
  int parked_ ABSL_GUARDED_BY(mu_) = 0;
  // parked_, read without the lock for a first answer only.
  std::atomic<int> parked_hint_{0};
  // Parked readers let go and not yet gone.
  int tokens_ ABSL_GUARDED_BY(mu_) = 0;
  bool sentinel_taken_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t wake_all_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool stalled_ ABSL_GUARDED_BY(mu_) = false;
};

// The reading thread's latest read: of which channel (its serial number;
// 0 for none), and when.
struct LastRead {
  uint64_t channel = 0;
  int64_t ns = 0;
};
thread_local LastRead t_last_read;
std::atomic<uint64_t> next_channel_serial{1};

class FiberChannel : public Runner::IndexChannel {
 public:
  explicit FiberChannel(int capacity)
      : serial_(next_channel_serial.fetch_add(1, std::memory_order_relaxed)),
        min_active_(std::min(MinActiveReaders(), kMaxItemsInFlight)),
        capacity_(capacity),
        channel_(static_cast<size_t>(capacity)),
        room_(1) {}

  // A select over the calling fiber's cancellation and the write: a case
  // ready at once wins even past the deadline. A full channel makes the
  // write wait, bounded by `deadline` and cancellation, until the readers
  // have taken half of it: one wake-up of the writer per half channel, not
  // one per index.
  bool Write(int index, absl::Time deadline) override {
    int value = index;
    const thread::internal::SelectCase write[] = {thread::OnCancel(),
                                                  channel_.writer()->OnWrite(&value)};
    for (;;) {
      int32_t picked = thread::SelectUntil(nullptr, absl::InfinitePast(), write);
      if (picked < 0) {
        // Full. Ask for the wake-up, then look again: the readers may have
        // made room before they could see the request.
        writer_waiting_.store(true, std::memory_order_seq_cst);
        picked = thread::SelectUntil(nullptr, absl::InfinitePast(), write);
      }
      if (picked == 1) {
        writer_waiting_.store(false, std::memory_order_relaxed);
        buffered_.fetch_add(1, std::memory_order_seq_cst);
        return true;
      }
      if (picked == 0) {
        writer_waiting_.store(false, std::memory_order_relaxed);
        return false;
      }
      bool token = false;
      bool ok = false;
      const thread::internal::SelectCase wait[] = {thread::OnCancel(),
                                                   room_.reader()->OnRead(&token, &ok)};
      picked = thread::SelectUntil(nullptr, deadline, wait);
      writer_waiting_.store(false, std::memory_order_relaxed);
      if (picked != 1) return false;
    }
  }

  // Called by a worker before each item; from its second on, the time
  // since its previous read is the previous item's. Readers start parked
  // (but the first few) and come out as items prove slow.
  bool Read(int* index) override {
    if (t_last_read.channel != serial_ ||
        absl::GetCurrentTimeNanos() - t_last_read.ns < kSlowItemNs) {
      parking_.Park(kMaxItemsInFlight - min_active_, reads_);
    } else {
      parking_.UnparkOne();
    }
    const bool ok = channel_.Read(index);
    if (ok) {
      reads_.fetch_add(1, std::memory_order_relaxed);
      const int left = buffered_.fetch_sub(1, std::memory_order_seq_cst) - 1;
      if (left <= capacity_ / 2 && writer_waiting_.load(std::memory_order_seq_cst) &&
          writer_waiting_.exchange(false, std::memory_order_seq_cst)) {
        // Rings at most once a wait; a token the writer no longer needs
        // only makes its next wait look again.
        bool token = true;
        const thread::internal::SelectCase ring[] = {room_.writer()->OnWrite(&token)};
        thread::SelectUntil(nullptr, absl::InfinitePast(), ring);
      }
    }
    t_last_read.channel = serial_;
    t_last_read.ns = absl::GetCurrentTimeNanos();
    return ok;
  }

  void Close() override {
    channel_.Close();
    parking_.Close();
  }

 private:
  const uint64_t serial_;
  // Made on the caller's thread, whose fiber tree the workers share.
  const int min_active_;
  const int capacity_;
  thread::internal::ChannelState<int> channel_;
  // The writer's wake-up once a full channel is half empty: at most one
  // token, written by a reader, read by the writer.
  thread::internal::ChannelState<bool> room_;
  std::atomic<bool> writer_waiting_{false};
  // Indices written and not yet read (may dip below 0 while a write is
  // being counted).
  std::atomic<int> buffered_{0};
  ParkingLot parking_;
  std::atomic<int64_t> reads_{0};
};

class FiberRunner : public Runner {
 public:
  std::unique_ptr<Group> NewGroup() override { return std::make_unique<FiberGroup>(); }
  std::unique_ptr<IndexChannel> NewChannel(int capacity) override {
    return std::make_unique<FiberChannel>(capacity);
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
