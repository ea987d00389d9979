// Where BulkRunN's items run: the one seam between the bulk runner's
// algorithm (bulk.cc: the two thresholds, the bulk-item context, the stop
// statuses, the first failure) and the concurrency under it.
//
// The default runner is made of fibers (bulk_runner_fibers.cc): a task
// group is a dynamic fiber whose children are the tasks, the index channel
// hands out consecutive indices with a wake-up per half channel rather than
// per index, the caller is cancelled when its current fiber is and its
// deadline is its execution context's.
//
// Internal to the file layer; tests pass a runner of their own to RunN to
// stand for a cancelled caller or one whose deadline has passed.
#ifndef FILE_BASE_BULK_RUNNER_H_
#define FILE_BASE_BULK_RUNNER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace file::bulk_internal {

// Items that may be in flight at once; up to this count each item gets a
// task of its own, beyond it this many workers share a channel.
inline constexpr int kMaxItemsInFlight = 100;
// Indices that may wait in the channel of a large run.
inline constexpr int kChannelCapacity = 200;

class Runner {
 public:
  // Tasks that run concurrently with the caller and with each other.
  // Used by one caller; Join waits for every started task.
  class Group {
   public:
    virtual ~Group() = default;
    // Starts `task`. Failing to start it is fatal.
    virtual void Start(std::function<void()> task) = 0;
    // Returns once every started task has returned.
    virtual void Join() = 0;
  };

  // A bounded first-in first-out channel of item indices with one writer
  // (the caller) and many readers (the workers). Thread-safe.
  class IndexChannel {
   public:
    // What the channel keeps of one reader between its reads: each reader
    // passes its own to every Read, default-constructed before the first,
    // and leaves it alone. The channel learns from it how long the reader's
    // items take.
    struct Reader {
      // The reader's place in the channel; -1 before its first read.
      int id = -1;
      // When the reader took its latest index (absl::GetCurrentTimeNanos).
      int64_t previous_take_ns = 0;
      // How many of its latest items in a row were slow, and quick.
      int slow_items = 0;
      int quick_items = 0;
      // The reader's item runs with rescheduling disabled on its thread.
      bool keeps_slot = false;
    };

    virtual ~IndexChannel() = default;
    // Appends `index`. When the channel has room at once the write succeeds
    // even if `deadline` has passed; otherwise it waits for room and fails
    // (false) when `deadline` passes first or the caller is cancelled
    // meanwhile. REQUIRES: not closed.
    virtual bool Write(int index, absl::Time deadline) = 0;
    // Takes the oldest index, waiting for one; false once the channel is
    // closed and drained. A reader runs the item of the index it took
    // before its next Read, never holds more than that one index, and reads
    // until Read returns false: the channel may change how the reader's
    // thread is scheduled from one Read to the next.
    virtual bool Read(Reader* reader, int* index) = 0;
    // No more writes; readers drain what is left.
    virtual void Close() = 0;
  };

  virtual ~Runner() = default;

  virtual std::unique_ptr<Group> NewGroup() = 0;
  virtual std::unique_ptr<IndexChannel> NewChannel(int capacity) = 0;
  // Whether the caller has been cancelled.
  virtual bool Cancelled() = 0;
  // The deadline of the caller's execution context.
  virtual absl::Time Deadline() = 0;
  virtual absl::Time Now() = 0;
};

// The runner BulkRunN uses; never destroyed. Thread-safe.
Runner* DefaultRunner();

// BulkRunN on `runner`. REQUIRES: `runner` and `statuses` not null.
absl::Status RunN(Runner* runner, std::vector<absl::Status>* statuses,
                  const std::function<absl::Status(int)>& fn);

}  // namespace file::bulk_internal

#endif  // FILE_BASE_BULK_RUNNER_H_
