/*
 * Runs an item function over each index of a status vector through a Runner: one task per item for
 * small runs, and for large ones a fixed set of workers fed by a bounded index channel. Tasks run
 * under the caller's bulk-item context, and the first failing status in index order is returned
 * once every task has joined.
 */
#include "file/base/bulk.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "file/base/bulk_runner.h"
#include "file/base/fileops.h"

namespace file::bulk_internal {
namespace {

// Sets the calling thread's bulk-item context for the scope and puts the
// thread's own value back afterwards.
class ItemContextScope {
 public:
  explicit ItemContextScope(const std::string& context) : saved_(GetBulkItemContext()) {
    SetBulkItemContext(context);
  }
  ~ItemContextScope() { SetBulkItemContext(saved_); }
  ItemContextScope(const ItemContextScope&) = delete;
  ItemContextScope& operator=(const ItemContextScope&) = delete;

 private:
  const std::string saved_;
};

}  // namespace

absl::Status RunN(Runner* runner, std::vector<absl::Status>* statuses,
                  const std::function<absl::Status(int)>& fn) {
  const int n = static_cast<int>(statuses->size());
  if (n == 0) return absl::OkStatus();
  // Read once on the caller's thread so each task can set it on its own; tasks capture it by
  // reference, which holds because Join runs before this returns.
  const std::string context = GetBulkItemContext();
  std::unique_ptr<Runner::Group> group = runner->NewGroup();
  if (n <= kMaxItemsInFlight) {
    // Small runs consult neither cancellation nor the deadline: every item
    // runs.
    for (int i = 1; i < n; ++i) {
      group->Start([statuses, &fn, &context, i] {
        ItemContextScope scope(context);
        (*statuses)[i] = fn(i);
      });
    }
    (*statuses)[0] = fn(0);
    group->Join();
  } else {
    std::unique_ptr<Runner::IndexChannel> channel = runner->NewChannel(kChannelCapacity);
    for (int w = 0; w < kMaxItemsInFlight; ++w) {
      // The channel is captured by reference; it outlives the workers because Join runs before it
      // is destroyed.
      group->Start([statuses, &fn, &context, &channel] {
        ItemContextScope scope(context);
        Runner::IndexChannel::Reader reader;
        int index;
        while (channel->Read(&reader, &index)) (*statuses)[index] = fn(index);
      });
    }
    const absl::Time deadline = runner->Deadline();
    for (int i = 0; i < n; ++i) {
      // A cancelled caller stops before writing; a failed Write, from a full channel past the
      // deadline or a cancellation while waiting, stops at this index.
      if (!runner->Cancelled() && channel->Write(i, deadline)) continue;
      // A deadline equal to now counts as not passed: the stop is then put
      // down to cancellation.
      const absl::Status stop = deadline < runner->Now()
                                    ? absl::DeadlineExceededError("BulkRunN")
                                    : absl::CancelledError("BulkRunN");
      for (int j = i; j < n; ++j) (*statuses)[j] = stop;
      break;
    }
    // Close must come before Join, or workers waiting in Read would never return.
    channel->Close();
    group->Join();
  }
  group.reset();
  for (const absl::Status& status : *statuses) {
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

}  // namespace file::bulk_internal

absl::Status BulkRunN(std::vector<absl::Status>* statuses, std::function<absl::Status(int)> fn) {
  return file::bulk_internal::RunN(file::bulk_internal::DefaultRunner(), statuses, fn);
}
