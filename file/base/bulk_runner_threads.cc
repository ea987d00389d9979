// The bulk runner on plain threads: one thread per task, a bounded queue
// under a mutex, a caller that is never cancelled and has no deadline.
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "file/base/bulk_runner.h"

namespace file::bulk_internal {
namespace {

class ThreadGroup : public Runner::Group {
 public:
  ~ThreadGroup() override { Join(); }

  void Start(std::function<void()> task) override {
    try {
      threads_.emplace_back(std::move(task));
    } catch (const std::system_error& e) {
      LOG(FATAL) << "BulkRunN: cannot start a thread: " << e.what();
    }
  }

  void Join() override {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

class QueueChannel : public Runner::IndexChannel {
 public:
  explicit QueueChannel(int capacity) : capacity_(static_cast<size_t>(capacity)) {}

  bool Write(int index, absl::Time deadline) override {
    absl::MutexLock lock(&mu_);
    DCHECK(!closed_);
    const auto has_room = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return queue_.size() < capacity_;
    };
    // Room at once wins over a passed deadline.
    if (!has_room() && !mu_.AwaitWithDeadline(absl::Condition(&has_room), deadline)) {
      return false;
    }
    queue_.push_back(index);
    return true;
  }

  bool Read(int* index) override {
    absl::MutexLock lock(&mu_);
    const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return closed_ || !queue_.empty();
    };
    mu_.Await(absl::Condition(&ready));
    if (queue_.empty()) return false;
    *index = queue_.front();
    queue_.pop_front();
    return true;
  }

  void Close() override {
    absl::MutexLock lock(&mu_);
    closed_ = true;
  }

 private:
  const size_t capacity_;
  absl::Mutex mu_;
  std::deque<int> queue_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

class ThreadRunner : public Runner {
 public:
  std::unique_ptr<Group> NewGroup() override { return std::make_unique<ThreadGroup>(); }
  std::unique_ptr<IndexChannel> NewChannel(int capacity) override {
    return std::make_unique<QueueChannel>(capacity);
  }
  // Plain threads carry no cancellation and no deadline of the caller.
  bool Cancelled() override { return false; }
  absl::Time Deadline() override { return absl::InfiniteFuture(); }
  absl::Time Now() override { return absl::Now(); }
};

}  // namespace

Runner* DefaultRunner() {
  static Runner* const runner = new ThreadRunner;
  return runner;
}

}  // namespace file::bulk_internal
