// FiberThreadPool: the kernel threads that fiber domains (and, with
// non-cooperative threads, fibers run without cooperative scheduling) keep
// for reuse. Threads are grouped by stack class (stack_class.h); each class
// has an active and an idle list. Idle threads are reused last in first out;
// a reaper thread ("<pool>-fiber_thread_reaper") retires the oldest idle
// threads slowly once they stayed idle past their deadline, never below
// --switchto_domain_min_idle_threads per class.
//
//   FiberThreadPool pool("default-preemptive-thread-pool");
//   CommonFiberThread* t = pool.TakeIdle(k);   // null: start a new one
//
// Every list change is one request under the pool's CombiningLock; the
// reaper waits on its own mutex. A thread is retired by its Stop(), which may
// block until the thread comes to it, so it is always called after the pool
// lock is released: a thread about to park may itself need the lock
// (EnsureReaper) first.
//
// Thread-safety: any thread may call any member. The pool must outlive its
// threads' calls into it; destroying it stops its idle threads and reaper
// and waits for the stopped threads to leave.
#ifndef THREAD_FIBER_INTERNAL_FIBER_THREAD_POOL_H_
#define THREAD_FIBER_INTERNAL_FIBER_THREAD_POOL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "base/scheduling/combining_lock.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/internal/stack_class.h"
#include "thread/thread.h"

DECLARE_V1_FLAG(int32, switchto_domain_min_idle_threads);
DECLARE_V1_FLAG(int64, switchto_domain_idle_thread_timeout_ms);
DECLARE_V1_FLAG(int64, switchto_domain_idle_thread_death_interval_ms);
DECLARE_V1_FLAG(int64, fiber_thread_reaper_cooldown_ms);

namespace thread {

// The four idle-thread flags above may change while pools run (a test sets
// them for its own pool while other pools' threads go idle): the pools read
// them, and whoever changes them at run time writes them, through these
// relaxed atomic accesses.
template <typename T>
T LoadPoolFlag(T& flag) {
  return std::atomic_ref<T>(flag).load(std::memory_order_relaxed);
}
template <typename T>
void StorePoolFlag(T& flag, std::type_identity_t<T> value) {
  std::atomic_ref<T>(flag).store(value, std::memory_order_relaxed);
}

class FiberThreadPool;

// A thread of a fiber thread pool.
class CommonFiberThread : public ::Thread {
 public:
  // A thread of `stack_class`, with that class's stack size.
  CommonFiberThread(absl::string_view name, FiberThreadPool* pool, int stack_class);

  // Ends the thread; may block until the thread takes the request.
  virtual void Stop() = 0;

  FiberThreadPool* pool() const { return pool_; }
  int stack_class() const { return stack_class_; }
  absl::Time idle_deadline() const { return idle_deadline_; }

 private:
  friend class FiberThreadPool;
  FiberThreadPool* const pool_;
  const int stack_class_;
  // The pool's list links, changed only under the pool lock.
  CommonFiberThread* prev_ = nullptr;
  CommonFiberThread* next_ = nullptr;
  bool idle_ = false;
  absl::Time idle_deadline_;
};

class FiberThreadPool {
 public:
  explicit FiberThreadPool(std::string name);
  ~FiberThreadPool();
  FiberThreadPool(const FiberThreadPool&) = delete;
  FiberThreadPool& operator=(const FiberThreadPool&) = delete;

  // Counts `thread` active in its class and links it first there.
  void AddActive(CommonFiberThread* thread);
  // Counts it out of its list and unlinks it.
  void RemoveThread(CommonFiberThread* thread);
  // The most recently idled thread of `stack_class`, now active; or null.
  CommonFiberThread* TakeIdle(int stack_class);
  // Moves `thread` from active to idle with its deadline; false while the
  // pool stops (the thread must then end).
  bool MakeIdle(CommonFiberThread* thread);
  // Starts the reaper when enough threads are idle and none runs.
  void EnsureReaper();
  // Refuses further idling and stops every idle thread.
  void ShutDown();

  // One reaper pass: retires idle threads past their deadline, oldest first,
  // keeping max(int(idle x 0.999), the flag's minimum) per class. Returns
  // how many it retired.
  int ReapIdle();

  struct ClassCounts {
    int32_t active = 0;
    int32_t idle = 0;
  };
  ClassCounts Counts(int stack_class);
  int32_t total_idle() const { return total_idle_.load(std::memory_order_relaxed); }
  int64_t reaper_passes() const { return reaper_passes_.load(std::memory_order_relaxed); }
  bool reaper_running() const {
    return periodic_release_thread_running_.load(std::memory_order_acquire);
  }
  const std::string& name() const { return name_; }

 private:
  struct List {
    int32_t num_active = 0;
    int32_t num_idle = 0;
    CommonFiberThread* idle = nullptr;    // most recent first
    CommonFiberThread* active = nullptr;  // most recent first
  };
  static void Link(CommonFiberThread** head, CommonFiberThread* t);
  static void Unlink(CommonFiberThread** head, CommonFiberThread* t);
  void ReaperLoop();

  std::atomic<bool> periodic_release_thread_running_{false};
  List lists_[internal::kNumStackClasses];
  base::scheduling::CombiningLock lock_;
  int32_t total_active_ = 0;
  // Changed under the pool lock; read without it by EnsureReaper.
  std::atomic<int32_t> total_idle_{0};
  std::atomic<int64_t> reaper_passes_{0};
  // Threads inside RemoveThread.
  std::atomic<int32_t> leaving_{0};
  bool stopping_ = false;
  std::string name_;
  absl::Mutex reaper_mu_;
  absl::CondVar reaper_cv_;
  bool reaper_stop_ ABSL_GUARDED_BY(reaper_mu_) = false;
};

// A pool thread that runs closures handed to it, one at a time, without
// cooperative scheduling ("noncooperative-fiber").
class CommonFiberNoncooperativeThread : public CommonFiberThread {
 public:
  CommonFiberNoncooperativeThread(absl::string_view name, FiberThreadPool* pool, int stack_class);
  ~CommonFiberNoncooperativeThread() override;

  // Hands `closure` to the thread; returns once the thread took it.
  void Schedule(std::function<void()> closure);
  void Stop() override;

  // Closes the work channel under the running thread, which then fails its
  // select (fatal). Tests only.
  void CloseWorkChannelForTesting() { work_.Close(); }

 protected:
  void Run() override;

 private:
  internal::ChannelState<std::function<void()>> work_{0};
  internal::ChannelState<bool> stop_{0};
};

}  // namespace thread

#endif  // THREAD_FIBER_INTERNAL_FIBER_THREAD_POOL_H_
