// The bulk runner on plain threads: each task on a thread of a cache of
// idle threads, a bounded queue under a mutex, a caller that is never
// cancelled and has no deadline.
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

// Threads that ran a task wait idle for the next one instead of ending, so
// that a bulk call does not pay for making and unmapping up to 100 thread
// stacks. At most kMaxItemsInFlight idle threads are kept; more end.
class ThreadCache {
 public:
  // Runs `task` on an idle thread, or on a new one. Failing to start a
  // thread is fatal.
  void Run(std::function<void()> task) {
    {
      absl::MutexLock lock(&mu_);
      if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->task = std::move(task);
        worker->wake.Signal();
        return;
      }
    }
    Worker* worker = new Worker;
    worker->task = std::move(task);
    try {
      std::thread([this, worker] { Loop(worker); }).detach();
    } catch (const std::system_error& e) {
      LOG(FATAL) << "BulkRunN: cannot start a thread: " << e.what();
    }
  }

 private:
  struct Worker {
    absl::CondVar wake;
    std::function<void()> task;  // guarded by the cache's mu_ while idle
  };

  void Loop(Worker* worker) {
    std::function<void()> task = std::move(worker->task);
    for (;;) {
      task();
      task = nullptr;
      absl::MutexLock lock(&mu_);
      if (idle_.size() >= static_cast<size_t>(kMaxItemsInFlight)) break;
      idle_.push_back(worker);
      while (!worker->task) worker->wake.Wait(&mu_);
      task = std::move(worker->task);
      worker->task = nullptr;
    }
    delete worker;
  }

  absl::Mutex mu_;
  std::vector<Worker*> idle_ ABSL_GUARDED_BY(mu_);
};

ThreadCache* Threads() {
  static ThreadCache* const cache = new ThreadCache;
  return cache;
}

// Tasks of one group run on cached threads; Join waits until the count of
// unfinished ones is zero. The count lives apart from the group, shared with
// every task, so that a task that has just counted itself out never touches
// a group that its caller has already destroyed.
class ThreadGroup : public Runner::Group {
 public:
  ~ThreadGroup() override { Join(); }

  void Start(std::function<void()> task) override {
    {
      absl::MutexLock lock(&state_->mu);
      ++state_->unfinished;
    }
    Threads()->Run([state = state_, task = std::move(task)] {
      task();
      absl::MutexLock lock(&state->mu);
      if (--state->unfinished == 0) state->done.SignalAll();
    });
  }

  void Join() override {
    absl::MutexLock lock(&state_->mu);
    while (state_->unfinished > 0) state_->done.Wait(&state_->mu);
  }

 private:
  struct State {
    absl::Mutex mu;
    absl::CondVar done;
    int unfinished ABSL_GUARDED_BY(mu) = 0;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Readers and the writer wait on condition variables rather than on
// mutex conditions: with 100 readers waiting, a mutex condition would be
// evaluated for every waiter at every release.
class QueueChannel : public Runner::IndexChannel {
 public:
  explicit QueueChannel(int capacity) : capacity_(static_cast<size_t>(capacity)) {}

  bool Write(int index, absl::Time deadline) override {
    absl::MutexLock lock(&mu_);
    DCHECK(!closed_);
    // Room at once wins over a passed deadline.
    while (queue_.size() >= capacity_) {
      if (not_full_.WaitWithDeadline(&mu_, deadline) && queue_.size() >= capacity_) return false;
    }
    queue_.push_back(index);
    not_empty_.Signal();
    return true;
  }

  bool Read(int* index) override {
    absl::MutexLock lock(&mu_);
    while (queue_.empty() && !closed_) not_empty_.Wait(&mu_);
    if (queue_.empty()) return false;
    *index = queue_.front();
    queue_.pop_front();
    not_full_.Signal();
    return true;
  }

  void Close() override {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    not_empty_.SignalAll();
  }

 private:
  const size_t capacity_;
  absl::Mutex mu_;
  absl::CondVar not_empty_;
  absl::CondVar not_full_;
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
