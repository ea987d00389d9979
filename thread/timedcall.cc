#include "thread/timedcall.h"

#include <pthread.h>

#include <atomic>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/heap-checker.h"
#include "base/tsan_mutex.h"
#include "thread/thread.h"
#include "thread/thread_marks.h"
#include "util/ktl/intrusive_heap.h"

namespace {

// Guards the queue below and the fields of every timer.
ABSL_CONST_INIT absl::Mutex queue_mu(absl::kConstInit);

}  // namespace

struct TimedCallQueue {
  struct HeapTraits {
    static bool Less(const TimedCall* a, const TimedCall* b) { return a->when_ < b->when_; }
    static int64_t& Index(TimedCall* t) { return t->heap_index_; }
  };

  util::ktl::IntrusiveHeap<TimedCall, HeapTraits> heap ABSL_GUARDED_BY(queue_mu);
  // The timer whose closure runs now, or null.
  TimedCall* running ABSL_GUARDED_BY(queue_mu) = nullptr;
  pthread_t thread_handle ABSL_GUARDED_BY(queue_mu){};
  bool started ABSL_GUARDED_BY(queue_mu) = false;
  // Signalled when the thread has started and after every run.
  absl::CondVar changed;
  // Signalled when a new earliest timer was pushed.
  absl::CondVar wake;
  ClosureThread* thread ABSL_GUARDED_BY(queue_mu) = nullptr;

  // The queue, made by the first Schedule and never freed; null before.
  static inline std::atomic<TimedCallQueue*> instance{nullptr};

  static TimedCallQueue* GetOrStart() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mu) {
    TimedCallQueue* queue = instance.load(std::memory_order_relaxed);
    if (queue != nullptr) return queue;
    queue = quorix::IgnoreLeak(new TimedCallQueue);
    instance.store(queue, std::memory_order_relaxed);
    queue->thread = quorix::IgnoreLeak(new ClosureThread(
        ThreadOptions().set_stack_size(65536), "timedcall", [queue] { queue->Loop(); }));
    queue->thread->Start();
    return queue;
  }

  bool OnTimerThread() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mu) {
    return started && pthread_equal(thread_handle, pthread_self());
  }

  void Cancel(TimedCall* t, bool no_wait) ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mu) {
    if (t->when_ < 0) return;
    while (!started) base::TsanCondVarWait(&changed, &queue_mu);
    if (OnTimerThread()) {
      // A closure acting on its own timer: the run in progress is this
      // thread's. Forget it, so that the end of the run does not touch a
      // timer that may be destroyed (or re-armed) from here on.
      if (running == t) {
        running = nullptr;
        if (t->when_ == 0) t->when_ = -2;
      }
    } else if (!no_wait) {
      // A closure is never destroyed or replaced while it runs.
      while (running == t) base::TsanCondVarWait(&changed, &queue_mu);
    }
    if (t->when_ > 0) {
      heap.Remove(t);
      t->when_ = -2;
      t->scheduled_ = false;
    }
  }

  void Loop() {
    base::TsanMutexLock lock(&queue_mu);
    thread_handle = pthread_self();
    started = true;
    changed.SignalAll();
    while (true) {
      absl::Time deadline = absl::Now() + absl::Seconds(10);
      while (!heap.empty()) {
        TimedCall* const t = heap.Top();
        const absl::Time due = absl::UnixEpoch() + absl::Seconds(t->when_);
        if (due > absl::Now()) {
          deadline = due;
          break;
        }
        running = t;
        t->when_ = 0;
        TimedCall::Closure closure = std::move(t->closure_);
        t->closure_ = nullptr;
        heap.Remove(t);
        base::TsanMutexUnlockOf(&queue_mu);
        if (closure) closure();
        closure = nullptr;
        base::TsanMutexLockOf(&queue_mu);
        if (running == t && t->when_ == 0) {
          t->when_ = -1;
          t->scheduled_ = false;
        }
        running = nullptr;
        changed.SignalAll();
        deadline = absl::Now() + absl::Seconds(10);
      }
      thread::ScopedWaitingForWork waiting;
      base::TsanCondVarWaitWithDeadline(&wake, &queue_mu, deadline);
    }
  }
};

TimedCall::~TimedCall() {
  {
    base::TsanMutexLock lock(&queue_mu);
    TimedCallQueue* const queue = TimedCallQueue::instance.load(std::memory_order_relaxed);
    // Without a queue no timer was ever armed.
    if (queue != nullptr) queue->Cancel(this, /*no_wait=*/false);
  }
  closure_ = nullptr;
}

void TimedCall::Schedule(Closure closure, bool no_wait, double when) {
  Closure old;
  {
    base::TsanMutexLock lock(&queue_mu);
    TimedCallQueue* const queue = TimedCallQueue::GetOrStart();
    queue->Cancel(this, no_wait);
    if (when > 0) when_ = when;
    old = std::move(closure_);
    closure_ = std::move(closure);
    if (when > 0) {
      scheduled_ = true;
      queue->heap.Push(this);
      if (queue->heap.Top() == this) queue->wake.Signal();
    }
  }
  // The old closure goes outside the lock: its destructor may act on
  // timers too.
}

double TimedCall::when() const {
  base::TsanMutexLock lock(&queue_mu);
  return when_;
}
