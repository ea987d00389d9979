/*
 * Keeps kernel threads for fiber domains in per-stack-class active and idle lists, all changed
 * under one combining lock, and records every pool in a process-wide list. A thread calls
 * AddActive when it starts, MakeIdle after each closure, then EnsureReaper; TakeIdle hands an idle
 * thread back out, and RemoveThread is a thread's last call. A detached reaper runs ReapIdle
 * passes until it has had two passes that retired nothing. Destruction refuses further idling,
 * stops idle threads and the reaper, then waits until every thread has left the lists and
 * RemoveThread.
 */
#include "thread/fiber/internal/fiber_thread_pool.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/time/clock.h"
#include "base/scheduling/domain.h"
#include "base/tsan_mutex.h"
#include "thread/select.h"
#include "thread/thread_marks.h"

// EnsureReaper compares this with the idle count summed over all classes, while ReapIdle applies
// it to each class on its own.
DEFINE_V1_FLAG(int32, switchto_domain_min_idle_threads, 5,
               "smallest number of idle threads we'll have waiting. We won't let any thread die "
               "of old age if we have this few available.");
DEFINE_V1_FLAG(int64, switchto_domain_idle_thread_timeout_ms, 60000,
               "Time an idle thread should be left cached waiting for newly spawned work.");
DEFINE_V1_FLAG(int64, switchto_domain_idle_thread_death_interval_ms, 100,
               "Time the fiber thread reaper waits after retiring an idle thread before it looks "
               "again; limits the rate at which idle threads are retired.");
DEFINE_V1_FLAG(int64, fiber_thread_reaper_cooldown_ms, 5000,
               "If our thread reaper notices that it has not reclaimed any threads in a while, it "
               "will wait this long before destroying itself. We wait longer on mobile as a "
               "shorter cooldown period will result in more frequent wakeups. Additionally, "
               "mobile apps spawn fewer fibers in general, meaning lower frequency of thread "
               "state changes, meaning we need to wait longer to observe a steady-state.");

namespace thread {
namespace {

// Every pool, for diagnostics.
absl::Mutex g_pools_mu(absl::kConstInit);
std::vector<FiberThreadPool*>& Pools() {
  // Never destroyed, so pools can still erase themselves from it however late they are destroyed.
  static auto* pools = new std::vector<FiberThreadPool*>;
  return *pools;
}

}  // namespace

CommonFiberThread::CommonFiberThread(absl::string_view name, FiberThreadPool* pool,
                                     int stack_class)
    : ::Thread(ThreadOptions().set_stack_size(internal::StackClassBytes(stack_class)), name),
      pool_(pool), stack_class_(stack_class) {}

FiberThreadPool::FiberThreadPool(std::string name) : name_(std::move(name)) {
  base::TsanMutexLock lock(&g_pools_mu);
  Pools().push_back(this);
}

FiberThreadPool::~FiberThreadPool() {
  {
    base::TsanMutexLock lock(&g_pools_mu);
    Pools().erase(std::remove(Pools().begin(), Pools().end(), this), Pools().end());
  }
  // Runs before the reaper is stopped, so no thread can park again while the pool is torn down.
  ShutDown();
  {
    // Decided under the reaper's mutex: a reaper that ends on its own clears
    // its flag under it too, and must be out of it before the pool goes.
    base::TsanMutexLock lock(&reaper_mu_);
    reaper_stop_ = true;
    // Wakes a reaper sleeping out its cooldown; the loop then waits for ReaperLoop to clear its
    // running flag, which it signals under this same mutex.
    reaper_cv_.SignalAll();
    while (reaper_running()) base::TsanCondVarWait(&reaper_cv_, &reaper_mu_);
  }
  // Stopped threads leave the lists on their own way out; the pool must
  // outlive that.
  for (;;) {
    int32_t left = 0;
    lock_.Run([&] { left = total_active_ + total_idle_.load(std::memory_order_relaxed); });
    // leaving_ covers threads whose counts already reached zero but which are still inside
    // lock_.Run in RemoveThread.
    if (left == 0 && leaving_.load(std::memory_order_acquire) == 0) break;
    absl::SleepFor(absl::Milliseconds(1));
  }
}

// Pushes at the head, so each list runs most recent first: TakeIdle takes the head (last in, first
// out) and ReapIdle walks to the tail for the oldest.
void FiberThreadPool::Link(CommonFiberThread** head, CommonFiberThread* t) {
  t->prev_ = nullptr;
  t->next_ = *head;
  if (*head != nullptr) (*head)->prev_ = t;
  *head = t;
}

// Updates the caller's head when `t` is first, and clears `t`'s links so a later Link starts
// clean.
void FiberThreadPool::Unlink(CommonFiberThread** head, CommonFiberThread* t) {
  if (t->prev_ != nullptr) {
    t->prev_->next_ = t->next_;
  } else {
    *head = t->next_;
  }
  if (t->next_ != nullptr) t->next_->prev_ = t->prev_;
  t->prev_ = t->next_ = nullptr;
}

void FiberThreadPool::AddActive(CommonFiberThread* thread) {
  lock_.Run([&] {
    List& list = lists_[thread->stack_class()];
    ++list.num_active;
    ++total_active_;
    thread->idle_ = false;
    Link(&list.active, thread);
  });
}

void FiberThreadPool::RemoveThread(CommonFiberThread* thread) {
  // A thread's last call into the pool: the pool may go as soon as the
  // request ran, but the caller is inside the lock's Run until it returns.
  leaving_.fetch_add(1, std::memory_order_relaxed);
  lock_.Run([&] {
    List& list = lists_[thread->stack_class()];
    if (thread->idle_) {
      --list.num_idle;
      total_idle_.fetch_sub(1, std::memory_order_relaxed);
      SCHEDULING_CHECK(list.num_idle >= 0, "thread_list_->num_idle >= 0", "corrupt thread_list_");
      Unlink(&list.idle, thread);
    } else {
      --list.num_active;
      --total_active_;
      SCHEDULING_CHECK(list.num_active >= 0, "thread_list_->num_active >= 0", "corrupt thread_list_");
      Unlink(&list.active, thread);
    }
  });
  leaving_.fetch_sub(1, std::memory_order_release);
}

CommonFiberThread* FiberThreadPool::TakeIdle(int stack_class) {
  CommonFiberThread* taken = nullptr;
  lock_.Run([&] {
    List& list = lists_[stack_class];
    taken = list.idle;
    // An empty idle list leaves the counts alone and returns null, telling the caller to start a
    // new thread.
    if (taken == nullptr) return;
    Unlink(&list.idle, taken);
    --list.num_idle;
    total_idle_.fetch_sub(1, std::memory_order_relaxed);
    ++list.num_active;
    ++total_active_;
    SCHEDULING_CHECK(list.num_idle >= 0, "thread_list->num_idle >= 0", "corrupt thread_list");
    taken->idle_ = false;
    Link(&list.active, taken);
  });
  return taken;
}

bool FiberThreadPool::MakeIdle(CommonFiberThread* thread) {
  bool idled = false;
  // Taken before the lock: with a timeout flag of 0 the deadline is already past when the thread
  // parks, so the next reaper pass may retire it.
  const absl::Time deadline =
      absl::Now() + absl::Milliseconds(LoadPoolFlag(FLAGS_switchto_domain_idle_thread_timeout_ms));
  lock_.Run([&] {
    // While stopping, the thread stays on the active list; the caller ends it, and its
    // RemoveThread unlinks it from there.
    if (stopping_) return;
    List& list = lists_[thread->stack_class()];
    Unlink(&list.active, thread);
    --list.num_active;
    --total_active_;
    SCHEDULING_CHECK(list.num_active >= 0, "thread_list->num_active >= 0", "corrupt thread_list");
    ++list.num_idle;
    total_idle_.fetch_add(1, std::memory_order_relaxed);
    thread->idle_ = true;
    thread->idle_deadline_ = deadline;
    Link(&list.idle, thread);
    idled = true;
  });
  return idled;
}

void FiberThreadPool::EnsureReaper() {
  // A relaxed read without the pool lock: a thread on its way to park calls
  // this while the reaper may hold the lock waiting for threads to park.
  if (total_idle_.load(std::memory_order_relaxed) < LoadPoolFlag(FLAGS_switchto_domain_min_idle_threads)) {
    return;
  }
  // Only the caller that flips the flag from false starts a reaper, so at most one runs per pool.
  if (periodic_release_thread_running_.exchange(true, std::memory_order_acq_rel)) return;
  StartDetachedThread(name_ + "-fiber_thread_reaper", [this] { ReaperLoop(); });
}

void FiberThreadPool::ShutDown() {
  // Set first so threads finishing work fail MakeIdle; each taken thread is moved to active and
  // then stopped outside the lock.
  lock_.Run([&] { stopping_ = true; });
  for (int k = 0; k < internal::kNumStackClasses; ++k) {
    while (CommonFiberThread* thread = TakeIdle(k)) thread->Stop();
  }
}

int FiberThreadPool::ReapIdle() {
  // The threads to retire are chosen and taken off the idle lists under the
  // lock; their Stop() runs after it, since a thread reaches the point where
  // it takes the stop only after its own requests to the pool ran.
  std::vector<CommonFiberThread*> retire;
  const absl::Time now = absl::Now();
  const int32_t min_idle = LoadPoolFlag(FLAGS_switchto_domain_min_idle_threads);
  lock_.Run([&] {
    for (List& list : lists_) {
      // With 4 idle and a minimum of 2, keep is int(3.996) = 3, so one thread goes; the next pass
      // keeps int(2.997) = 2, and after that the minimum holds.
      const int32_t keep = std::max(static_cast<int32_t>(static_cast<float>(list.num_idle) * 0.999f),
                                    min_idle);
      while (list.num_idle > keep) {
        CommonFiberThread* oldest = list.idle;
        while (oldest->next_ != nullptr) oldest = oldest->next_;
        // Stops at the first thread not yet due, even if more threads remain above keep.
        if (oldest->idle_deadline_ > now) break;
        Unlink(&list.idle, oldest);
        --list.num_idle;
        total_idle_.fetch_sub(1, std::memory_order_relaxed);
        // A retired thread counts as active until its own RemoveThread unlinks it from the active
        // list, so the destructor waits for it.
        ++list.num_active;
        ++total_active_;
        oldest->idle_ = false;
        Link(&list.active, oldest);
        retire.push_back(oldest);
      }
    }
  });
  // Outside the lock, since Stop may block until the thread reaches it.
  for (CommonFiberThread* thread : retire) thread->Stop();
  return static_cast<int>(retire.size());
}

FiberThreadPool::ClassCounts FiberThreadPool::Counts(int stack_class) {
  ClassCounts counts;
  lock_.Run([&] {
    counts.active = lists_[stack_class].num_active;
    counts.idle = lists_[stack_class].num_idle;
  });
  return counts;
}

void FiberThreadPool::ReaperLoop() {
  // Set by EnsureReaper's exchange before this thread was started.
  SCHEDULING_CHECK(periodic_release_thread_running_.load(std::memory_order_acquire),
             "periodic_release_thread_running_.load(std::memory_order_acquire)",
             "wrong running_ flag value on start");
  int idle_passes = 0;
  for (;;) {
    reaper_passes_.fetch_add(1, std::memory_order_relaxed);
    const bool idle = ReapIdle() == 0;
    // idle_passes is never reset, so two unproductive passes in the reaper's life end it, even
    // with productive passes between them.
    if (idle && ++idle_passes >= 2) break;
    // After a pass that retired threads the shorter death interval paces retirement; after an idle
    // pass the reaper waits out the cooldown.
    const absl::Duration wait =
        absl::Milliseconds(idle ? LoadPoolFlag(FLAGS_fiber_thread_reaper_cooldown_ms)
                                : LoadPoolFlag(FLAGS_switchto_domain_idle_thread_death_interval_ms));
    base::TsanMutexLock lock(&reaper_mu_);
    // Checked under reaper_mu_, so a stop the destructor set just before is not slept through.
    if (!reaper_stop_) {
      ScopedWaitingForWork waiting;
      base::TsanCondVarWaitWithDeadline(&reaper_cv_, &reaper_mu_, absl::Now() + wait);
    }
    if (reaper_stop_) break;
  }
  base::TsanMutexLock lock(&reaper_mu_);
  // Cleared under reaper_mu_, so the destructor's wait loop sees it; from here on, EnsureReaper
  // may start a new reaper.
  SCHEDULING_CHECK(periodic_release_thread_running_.exchange(false, std::memory_order_acq_rel),
             "periodic_release_thread_running_.exchange( false, std::memory_order_acq_rel)",
             "wrong running_ flag value on stop");
  // Only the destructor waits on the condition variable, and only after setting reaper_stop_.
  if (reaper_stop_) reaper_cv_.SignalAll();
}

// ---- Non-cooperative threads ----

CommonFiberNoncooperativeThread::CommonFiberNoncooperativeThread(absl::string_view name,
                                                                 FiberThreadPool* pool,
                                                                 int stack_class)
    : CommonFiberThread(name, pool, stack_class) {}

CommonFiberNoncooperativeThread::~CommonFiberNoncooperativeThread() {
  work_.Close();
  stop_.Close();
  // Last call into the pool; the pool must still exist until it returns.
  pool()->RemoveThread(this);
}

void CommonFiberNoncooperativeThread::Schedule(std::function<void()> closure) {
  work_.Write(std::move(closure));
}

void CommonFiberNoncooperativeThread::Stop() { stop_.Write(true); }

void CommonFiberNoncooperativeThread::Run() {
  pool()->AddActive(this);
  for (;;) {
    std::function<void()> work;
    bool stop = false;
    bool work_ok = false;
    bool stop_ok = false;
    const internal::SelectCase cases[] = {work_.reader()->OnRead(&work, &work_ok),
                                          stop_.reader()->OnRead(&stop, &stop_ok)};
    // Blocks until either work or a stop arrives; index 1 is the stop channel.
    const int32_t which = Select(cases);
    SCHEDULING_CHECK(which == 0 ? work_ok : stop_ok, "ok", "thread::Select() failed to read message.");
    if (which == 1) {
      // A stopped thread was moved to the active list by TakeIdle or ReapIdle, so its destructor
      // unlinks it from there.
      delete this;
      return;
    }
    work();
    // False only while the pool shuts down; the thread then ends rather than parking.
    if (!pool()->MakeIdle(this)) {
      delete this;
      return;
    }
    // Called once this thread already counts as idle, so it is included in the count that decides
    // whether a reaper starts.
    pool()->EnsureReaper();
  }
}

}  // namespace thread
