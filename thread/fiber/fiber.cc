#include "thread/fiber/fiber.h"

#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/flags/flag.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/per_thread.h"
#include "base/quorixinit.h"
#include "base/scheduling/ordered_scheduler.h"
#include "base/scheduling/thread_state.h"
#include "thread/fiber/default_domain.h"
#include "thread/fiber/internal/fiber_thread_pool.h"
#include "thread/fiber/internal/stack_class.h"
#include "thread/thread.h"
#include "thread/thread_marks.h"

DEFINE_V1_FLAG(bool, fibers_use_cooperative_scheduling, true,
               "When false, a traditional Executor is used to provide Fibers");
DEFINE_V1_FLAG(int32, fiber_scheduler_default_slots, 1,
               "Default number of CPU slots in a fiber scheduler.  Default is 1 for backwards "
               "compatibility, but a higher value, such as 4, may help avoid poor scheduling "
               "interactions that lead to deadlocks or slowdowns.");

namespace thread {
namespace {

using base::scheduling::Schedulable;
using Counters = internal::PerDomainCounters;

// The calling thread's current fiber lives in a heap cell made on first use;
// the thread's exit list destroys the fiber still recorded there (its root
// fiber) and frees the cell.
struct CurrentFiberCell {
  Fiber* fiber = nullptr;
};
thread_local CurrentFiberCell* t_cell = nullptr;
thread_local PerThread::ExitNode t_cell_node;

void DestroyCell(void* data) {
  auto* cell = static_cast<CurrentFiberCell*>(data);
  Fiber* fiber = cell->fiber;
  cell->fiber = nullptr;
  delete fiber;
  if (t_cell == cell) t_cell = nullptr;
  delete cell;
}

CurrentFiberCell* Cell() {
  if (t_cell == nullptr) {
    // The thread's scheduling record is bound now, while the thread is in
    // full life: the root fiber's destruction at thread exit locks and may
    // unreference schedulers, and a record bound first at that point would
    // register thread-exit work after the thread's exit work has run.
    base::scheduling::GetOrCreateCurrentThreadState();
    t_cell = new CurrentFiberCell;
    t_cell_node.data = t_cell;
    PerThread::AtExit(&t_cell_node, &DestroyCell);
  }
  return t_cell;
}

// The cooperative trees' fibers all run in the default domain; a tree made
// while --fibers_use_cooperative_scheduling was false has no tree scheduler
// and runs every fiber on a pool thread of its own.
FiberThreadPool* NoncooperativePool() {
  static FiberThreadPool* const pool = new FiberThreadPool("default-preemptive-thread-pool");
  return pool;
}

void FiberCheckJoined(bool joined, const void* fiber) {
  if (!joined) {
    ABSL_RAW_LOG(FATAL,
                 "Check %s failed: F %p attempting to destroy an unjoined Fiber.  (Did you forget "
                 "to Join() on a child?)",
                 "JOINED == state_", fiber);
  }
}

}  // namespace

// ---- Construction ----

Fiber::Fiber(RootTag, const FiberAttributes& attributes)
    : kind_(kRoot), self_owned_(true), attributes_(attributes) {
  if (FLAGS_fibers_use_cooperative_scheduling) {
    base::scheduling::Domain* domain = GetDefaultDomain();
    base::scheduling::Scheduler* root = domain->root_scheduler();
    const int32_t slots = std::min(root->num_slots(), FLAGS_fiber_scheduler_default_slots);
    auto* tree = new OrderedScheduler(OrderedScheduler::kLifo, root, std::max(slots, 1));
    tree->Ref();
    tree->Release();
    tree_scheduler_ = tree;
    counters_ = domain->counters();
  }
  AttachToParent(absl::InfiniteFuture(), /*arm=*/true);
  absl::MutexLock lock(&mu_);
  state_ = RUNNING;
}

Fiber::Fiber(DynamicTag, const FiberAttributes& attributes)
    : kind_(kDynamic), self_owned_(false), attributes_(attributes) {
  parent_ = CurrentFiber();
  AttachToParent(base::Context::Current()->deadline(), /*arm=*/true);
  absl::MutexLock lock(&mu_);
  state_ = RUNNING;
}

Fiber::Fiber(Fiber* parent, absl::AnyInvocable<void()> closure, const FiberAttributes& attributes)
    : kind_(kClosure), self_owned_(true), closure_(std::move(closure)), attributes_(attributes) {
  parent_ = parent;
  base::Context::CaptureCurrentForFiber(&context_, attributes_.name);
  if (parent_ == nullptr) {
    // No parent to inherit the tree from: the current fiber's, with a
    // reference of its own that Finish drops.
    tree_scheduler_ = CurrentFiber()->tree_scheduler_;
    if (tree_scheduler_ != nullptr) tree_scheduler_->Ref();
  }
  AttachToParent(context_.deadline(), /*arm=*/true);
  Start();
}

void Fiber::AttachToParent(absl::Time context_deadline, bool arm) {
  bool cancelled_at_attach = false;
  if (parent_ != nullptr) {
    if (tree_scheduler_ == nullptr) tree_scheduler_ = parent_->tree_scheduler_;
    if (counters_ == nullptr) counters_ = parent_->counters_;
    absl::MutexLock lock(&parent_->mu_);
    SCHEDULING_CHECK(parent_->state_ == RUNNING, "state_ == RUNNING",
                     "a child of a fiber that is not running");
    if (parent_->first_child_ == nullptr) {
      parent_->first_child_ = this;
      next_sibling_ = prev_sibling_ = this;
    } else {
      Fiber* first = parent_->first_child_;
      Fiber* last = first->prev_sibling_;
      next_sibling_ = first;
      prev_sibling_ = last;
      last->next_sibling_ = this;
      first->prev_sibling_ = this;
    }
    if (parent_->cancel_.HasBeenNotified()) {
      cancel_.Notify();
      cancelled_at_attach = true;
      Count(&Counters::cancelled, 1, kind_);
    }
    absl::Time inherited = parent_->deadline_;
    absl::MutexLock own(&mu_);
    deadline_ = inherited;
  } else {
    if (counters_ == nullptr && tree_scheduler_ != nullptr) {
      counters_ = tree_scheduler_->domain()->counters();
    }
    absl::MutexLock own(&mu_);
    deadline_ = absl::InfiniteFuture();
  }
  Count(&Counters::created, 1, kind_);
  Count(&Counters::live, 1, kind_);
  if (kind_ == kRoot) return;
  if (context_deadline == absl::InfiniteFuture()) return;
  if (context_deadline == absl::InfinitePast()) {
    CancelTree();
    return;
  }
  absl::MutexLock lock(&mu_);
  if (context_deadline >= deadline_) return;
  deadline_ = context_deadline;
  if (!arm || cancelled_at_attach) return;
  deadline_armed_ = true;
  if (timer_ == nullptr) timer_ = std::make_unique<TimedCall>();
  timer_->Schedule([this] { OnDeadline(); }, /*no_wait=*/false,
                   absl::ToDoubleSeconds(context_deadline - absl::UnixEpoch()));
}

// ---- Counting ----

Counters* Fiber::GetCounters() {
  if (counters_ != nullptr) return counters_.get();
  if (!FLAGS_fibers_use_cooperative_scheduling) return nullptr;
  if (tree_scheduler_ == nullptr) {
    ABSL_RAW_LOG(ERROR, "A fiber's tree_scheduler_ is unexpectedly missing");
  } else if (tree_scheduler_->domain() == nullptr) {
    ABSL_RAW_LOG(ERROR, "A fiber's tree_scheduler_->domain() is unexpectedly missing");
  }
  return nullptr;
}

void Fiber::Count(std::atomic<int64_t> (Counters::*group)[8], int64_t delta, Kind kind) {
  if (tree_scheduler_ == nullptr) return;  // no counting without cooperative scheduling
  if (Counters* counters = GetCounters()) {
    (counters->*group)[kind].fetch_add(delta, std::memory_order_relaxed);
  }
}

absl::Time Fiber::deadline() const {
  absl::MutexLock lock(&mu_);
  return deadline_;
}

// ---- Cancellation ----

void Fiber::OnDeadline() {
  Count(&Counters::deadline_expired, 1, kind_);
  CancelTree();
}

// Disarming must not wait for a run of the timer's callback that is in
// progress: that run (OnDeadline) may itself be waiting in CancelTree for a
// lock this walk holds. The callback then finds the fiber cancelled already.
void Fiber::Disarm() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  if (!deadline_armed_) return;
  deadline_armed_ = false;
  timer_->Schedule(nullptr, /*no_wait=*/true, 0);
}

void Fiber::CancelTree() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Fiber* const start = this;
  // Locks `f` and descends through first children not yet cancelled; the
  // locks of the fibers passed stay held. Returns the deepest.
  auto descend = [](Fiber* f) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    f->mu_.Lock();
    while (!f->cancel_.HasBeenNotified() && f->first_child_ != nullptr) {
      f = f->first_child_;
      f->mu_.Lock();
    }
    return f;
  };
  Fiber* f = descend(this);
  for (;;) {
    if (!f->cancel_.HasBeenNotified()) {
      f->Disarm();
      start->Count(&Counters::cancelled, 1, f->kind_);
      f->cancel_.Notify();
    }
    if (f == start) {
      f->mu_.Unlock();
      return;
    }
    Fiber* const parent = f->parent_;
    Fiber* const sibling = f->next_sibling_;
    f->mu_.Unlock();
    // The parent is still locked: its ring cannot change under the walk.
    f = sibling == parent->first_child_ ? parent : descend(sibling);
  }
}

// ---- Running ----

int64_t internal::FiberStackSize(const Schedulable* task) {
  if (!task->has_managed_flag(Schedulable::kManagedFlagCarriesFiber)) return 0;
  return static_cast<const Fiber*>(task->argument)->attributes().stack_size;
}

void Fiber::Start() {
  if (tree_scheduler_ != nullptr) {
    base::scheduling::Domain* domain = tree_scheduler_->domain();
    Schedulable* task = domain->CreateSchedulable(tree_scheduler_, &Fiber::RunBodyEntry, this);
    task->argument = this;
    task->set_managed_flag(Schedulable::kManagedFlagCarriesFiber);
    base::scheduling::DomainWakeupAndDispatch(task);
    return;
  }
  const int stack_class = internal::StackClassOf(internal::RequestedStackSize(
      attributes_.stack_size, absl::GetFlag(FLAGS_fibers_default_thread_stack_size)));
  FiberThreadPool* pool = NoncooperativePool();
  auto body = [this] { RunBody(); };
  if (CommonFiberThread* idle = pool->TakeIdle(stack_class)) {
    static_cast<CommonFiberNoncooperativeThread*>(idle)->Schedule(body);
    return;
  }
  auto* thread = new CommonFiberNoncooperativeThread("noncooperative-fiber", pool, stack_class);
  thread->SetJoinable(false);
  thread->Start();
  thread->Schedule(body);
}

void Fiber::RunBodyEntry(void* fiber) { static_cast<Fiber*>(fiber)->RunBody(); }

void Fiber::RunBody() {
  CurrentFiberCell* cell = Cell();
  Fiber* const previous = cell->fiber;
  cell->fiber = this;
  SetCurrentFiberName(attributes_.name.data(), attributes_.name.size());
  Count(&Counters::running, 1, kind_);
  {
    absl::MutexLock lock(&mu_);
    state_ = RUNNING;
  }
  {
    base::WithContext scope{context_};
    closure_();
    closure_ = nullptr;
  }
  cell->fiber = previous;
  Count(&Counters::running, -1, kind_);
  if (base::scheduling::ThreadState* state = base::scheduling::CurrentThreadStateIfPresent()) {
    absl::base_internal::SpinLockHolder hold(&state->link_lock);
    if (Schedulable* task = state->link.load(std::memory_order_relaxed)) {
      task->clear_managed_flag(Schedulable::kManagedFlagCarriesFiber);
    }
  }
  SetCurrentFiberName(nullptr, 0);
  Finish();
  if (self_owned_) ReapWhenDone();
}

// ---- Completion ----

void Fiber::Finish() {
  base::scheduling::Scheduler* drop = nullptr;
  {
    absl::MutexLock lock(&mu_);
    if (state_ >= kFinished) return;
    Count(&Counters::finished, 1, kind_);
    Count(&Counters::live, -1, kind_);
    if (parent_ == nullptr) {
      drop = tree_scheduler_;
      tree_scheduler_ = nullptr;
    }
    state_ = kFinished;
    if (first_child_ == nullptr) {
      context_ = base::Context();
      done_.Notify();
    }
  }
  // Children that still run keep the tree's scheduler alive through their
  // tasks' references.
  if (drop != nullptr) drop->Unref();
}

void Fiber::MarkJoined() {
  {
    absl::MutexLock lock(&mu_);
    if (state_ == JOINED) return;
    state_ = JOINED;
  }
  if (parent_ == nullptr) return;
  absl::MutexLock lock(&parent_->mu_);
  if (next_sibling_ == this) {
    parent_->first_child_ = nullptr;
  } else {
    next_sibling_->prev_sibling_ = prev_sibling_;
    prev_sibling_->next_sibling_ = next_sibling_;
    if (parent_->first_child_ == this) parent_->first_child_ = next_sibling_;
  }
  next_sibling_ = prev_sibling_ = nullptr;
  if (parent_->first_child_ == nullptr && parent_->state_ == kFinished) parent_->done_.Notify();
}

void Fiber::ReapWhenDone() {
  const internal::SelectCase done[] = {done_.OnNotified()};
  Select(done);
  MarkJoined();
  if (self_owned_ && kind_ != kRoot) delete this;
}

void Fiber::Join() {
  Fiber* const current = CurrentFiber();
  SCHEDULING_CHECK(this != current, "this != current_fiber", "Fiber trying to join itself!");
  if (parent_ != nullptr) {
    SCHEDULING_CHECK(parent_ == current, "parent_ == current_fiber",
                     "Join() called from non-parent fiber");
  }
  ReapWhenDone();
}

Fiber::~Fiber() {
  if (kind_ == kRoot) {
    Finish();
    if (!done_.HasBeenNotified()) {
      LOG(ERROR) << "Destroying a dynamic fiber with unfinished children.";
      const internal::SelectCase done[] = {done_.OnNotified()};
      Select(done);
    }
    MarkJoined();
  }
  {
    absl::MutexLock lock(&mu_);
    FiberCheckJoined(state_ == JOINED, this);
    // A run of OnDeadline in progress then disarms nothing.
    deadline_armed_ = false;
  }
  // Waits for a run of OnDeadline in progress: nothing here holds a lock it
  // could need.
  if (timer_ != nullptr) {
    delete timer_.get();
    timer_.release();
  }
}

// ---- Free functions ----

Fiber* CurrentFiber() {
  CurrentFiberCell* cell = Cell();
  if (cell->fiber == nullptr) cell->fiber = new Fiber(Fiber::RootTag(), FiberAttributes());
  return cell->fiber;
}

Fiber* CurrentFiberIfAny() { return t_cell == nullptr ? nullptr : t_cell->fiber; }

internal::SelectCase OnCancel() { return CurrentFiber()->OnCancelCase(); }

bool Cancelled() {
  Fiber* fiber = CurrentFiberIfAny();
  return fiber != nullptr && fiber->cancelled();
}

Fiber* NewDynamicFiber() {
  return new Fiber(Fiber::DynamicTag(), CurrentFiber()->attributes());
}

void FinishAndJoin(Fiber* fiber) {
  fiber->Finish();
  fiber->Join();
}

void DeleteFiber(Fiber* fiber) { delete fiber; }

}  // namespace thread

// A thread that ends by cancellation or pthread_exit leaves its root fiber
// alone: its cell is emptied here, before the per-thread data (and the
// cell's cleanup) goes. Unwinding may have left fibers of that thread in
// any state, so the root fiber is deliberately not destroyed.
REGISTER_MODULE_INITIALIZER(fiber_thread_exit_handler, {
  RegisterThreadExitHandler([] { thread::Cell()->fiber = nullptr; });
});
