#include "base/scheduling/domain.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/synchronization/mutex.h"
#include "base/scheduling/downcalls.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "base/scheduling/thread_state.h"
#include "base/scheduling/timed_block.h"
#include "base/tsan_mutex.h"

namespace base::scheduling {
namespace {

// The scheduling-operation flags of ThreadState::operation_flags.
constexpr uint32_t kInside = 1;
constexpr uint32_t kRunningDeferred = 2;
constexpr uint32_t kDeferredPending = 4;
constexpr uint32_t kCurrentPicked = 8;

// ---- Registry ----

ABSL_CONST_INIT absl::Mutex g_domains_mu(absl::kConstInit);
std::vector<Domain*>& Domains() {
  static auto* domains = new std::vector<Domain*>;
  return *domains;
}

// ---- Deferred calls ----
// The per-thread vector of deferred (routine, argument) pairs lives here
// rather than in the thread's record: a record outlives its thread (it is
// handed to the identity's next thread), the vector must not.
struct DeferredCalls {
  std::vector<std::pair<EntryRoutine, void*>>* calls = nullptr;
  ~DeferredCalls() { delete calls; }
};
thread_local DeferredCalls t_deferred;

// The calling thread's record, at the start of every downcall. A thread's
// system call may have been answered by another thread (the fake kernel
// makes a watched UMCG worker's blocking call on a thread of its own and
// answers it once a server runs the worker again, after the server moved
// the worker's slot): the kernel orders the answerer's view before the
// caller's return, and this is where the caller next reads scheduling
// state, so ThreadSanitizer is told of that order here (base/tsan_mutex.h).
ThreadState* State() {
  base::TsanAcquireThreadOrder();
  return GetOrCreateCurrentThreadState();
}

void BeginOperation(ThreadState* state) { state->operation_flags |= kInside; }

// Ends a scheduling operation begun with BeginOperation(); `result` is what
// it picked. When a nested operation (run by a deferred callback) picked the
// thread's own current task, this operation's pick goes to its domain and
// the current task is handed back instead.
Schedulable* FinishOperation(ThreadState* state, Schedulable* result) {
  const uint32_t flags = state->operation_flags;
  if (flags == kInside) {
    state->operation_flags = 0;
    return result;
  }
  Schedulable* const current = state->link.load(std::memory_order_relaxed);
  if ((flags & kRunningDeferred) != 0) {
    // Nested in the deferred callbacks of an outer operation, which hands
    // the current task back itself.
    if (result != nullptr && result == current) {
      state->operation_flags |= kCurrentPicked;
      return nullptr;
    }
    return result;
  }
  if ((flags & kDeferredPending) != 0) {
    state->operation_flags |= kRunningDeferred;
    std::vector<std::pair<EntryRoutine, void*>>* calls = t_deferred.calls;
    while (calls != nullptr && !calls->empty()) {
      auto [routine, argument] = calls->back();
      calls->pop_back();
      routine(argument);
    }
    if ((state->operation_flags & kCurrentPicked) != 0) {
      if (result != nullptr && result->is_task()) result->domain()->Wakeup(result);
      result = current;
    }
    state->operation_flags &= ~(kRunningDeferred | kDeferredPending | kCurrentPicked | kInside);
    return result;
  }
  state->operation_flags &= ~(kInside | kRunningDeferred);
  return result;
}

void CheckInvariantRanges(const Schedulable* s) {
#ifndef NDEBUG
  // A count is either near 0 (blocked/runnable/running with wake-ups) or
  // lowered by a region; never between the two.
  const int32_t v = s->runnable_count.load(std::memory_order_relaxed);
  ABSL_RAW_CHECK(v >= -1 || v < kSynchronizeBlockMinCount, "runnable count out of range");
#else
  (void)s;
#endif
}

// DomainSwitchFrom without finishing the operation.
Schedulable* SwitchFromImpl(Schedulable* previous, bool yield) {
  Schedulable* slot;
  Schedulable* prev;
  if (previous->is_slot()) {
    slot = previous;
    prev = nullptr;
  } else {
    slot = previous->managing_slot;
    previous->managing_slot = nullptr;
    prev = previous;
  }
  for (;;) {
    Scheduler* owner = OwnerOf(slot);
    bool still_runnable = false;
    if (prev != nullptr) {
      if (yield) {
        still_runnable = true;
      } else {
        // A wake-up that arrived since the decision to block is consumed
        // here: the block turns into a yield.
        still_runnable = prev->runnable_count.fetch_sub(1, std::memory_order_acq_rel) > 0;
        CheckInvariantRanges(prev);
      }
    }
    Schedulable* next = owner->PickNext(slot, prev, still_runnable);
    while (next == nullptr && slot->scheduler == nullptr) {
      // A root slot given back: it goes idle unless an activation arrived
      // meanwhile, which left work in the queue.
      if (slot->runnable_count.fetch_sub(1, std::memory_order_acq_rel) <= 0) return nullptr;
      next = owner->PickNext(slot, nullptr, false);
    }
    if (next != nullptr) {
      next->managing_slot = slot;
      if (next->is_task()) return next;
      slot = next;
      prev = nullptr;
      yield = false;
      continue;
    }
    // A child slot given back: its parent slot gets it as the previous.
    prev = slot;
    slot = slot->managing_slot;
    prev->managing_slot = nullptr;
    yield = false;
  }
}

// DomainWake without finishing the operation.
Schedulable* WakeImpl(Schedulable* s, int32_t n) {
  const int32_t old = s->runnable_count.fetch_add(n, std::memory_order_acq_rel);
  CheckInvariantRanges(s);
  if (!(old < 0 && static_cast<int64_t>(old) + n >= 0)) return nullptr;
  if (s->scheduler == nullptr) return SwitchFromImpl(s, false);
  Schedulable* p = s->scheduler->OnRunnable(s);
  while (p != nullptr) {
    // A slot already active finds the queued work when it next picks.
    if (p->runnable_count.fetch_add(1, std::memory_order_acq_rel) != -1) return nullptr;
    if (p->scheduler == nullptr) return SwitchFromImpl(p, false);
    p = p->scheduler->OnRunnable(p);
  }
  return nullptr;
}

class CoreDowncalls final : public Downcalls {
 public:
  void DomainStartPBR(Schedulable* self) override { self->domain()->DomainStartPBR(self); }
  void DomainEndPBR(Schedulable* self) override { self->domain()->DomainEndPBR(self); }
  bool DomainReschedule(bool yield, KernelTimeout deadline) override {
    return base::scheduling::DomainReschedule(yield, deadline);
  }
  void DomainWakeupAndDispatch(Schedulable* s) override {
    base::scheduling::DomainWakeupAndDispatch(s);
  }
};

CoreDowncalls& TheCoreDowncalls() {
  static auto* downcalls = new CoreDowncalls;
  return *downcalls;
}

}  // namespace

// ---- Schedulable ----

Domain* Schedulable::domain() const {
  return scheduler != nullptr ? scheduler->domain() : OwnerOf(this)->domain();
}

// ---- Scheduler ----

Scheduler::Scheduler(Domain* domain)
    : domain_(domain), parent_(nullptr), depth_(0), num_slots_(domain->concurrency()) {
  domain->SetRootScheduler(this);
}

Scheduler::Scheduler(Scheduler* parent, int32_t num_slots)
    : domain_(parent->domain()), parent_(parent), depth_(parent->depth() + 1),
      num_slots_(num_slots) {
  SCHEDULING_CHECK(parent->num_slots() >= num_slots_, "parent->num_slots() >= num_slots_", "");
  parent->Ref();
}

Scheduler::~Scheduler() {
  if (parent_ != nullptr) parent_->Unref();
}

Schedulable* Scheduler::NewSchedulable(Schedulable::Kind kind) {
  Ref();
  return new Schedulable(kind, this);
}

void Scheduler::DeleteSchedulable(Schedulable* s) {
  delete s;
  Unref();
}

void Scheduler::Release() {
  released_ = true;
  OnRelease();
  Unref();
}

void Scheduler::Destroy(void* scheduler) { delete static_cast<Scheduler*>(scheduler); }

void Scheduler::Unref() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) RunOrDefer(&Destroy, this);
}

Schedulable* Scheduler::CreateSlot() {
  Schedulable* slot = parent_ != nullptr ? parent_->NewSchedulable(Schedulable::kSlot)
                                         : new Schedulable(Schedulable::kSlot, nullptr);
  slot->owner_or_entry.store(this, std::memory_order_relaxed);
  return slot;
}

void Scheduler::DestroySlot(Schedulable* slot) {
  if (slot->scheduler != nullptr) {
    slot->scheduler->DeleteSchedulable(slot);
  } else {
    delete slot;
  }
}

// ---- Domain ----

Domain::Domain(std::string name, int32_t concurrency)
    : name_(std::move(name)), concurrency_(concurrency) {
  SetDowncalls(&TheCoreDowncalls());
}

Domain::~Domain() {
  absl::MutexLock lock(&g_domains_mu);
  std::vector<Domain*>& domains = Domains();
  domains.erase(std::remove(domains.begin(), domains.end(), this), domains.end());
}

Schedulable* Domain::NewTask(Scheduler* scheduler, EntryRoutine entry, void* argument) {
  SCHEDULING_CHECK(scheduler->domain() == this, "scheduler->domain() == this",
                   "scheduler from remote domain");
  Schedulable* task = scheduler->NewSchedulable(Schedulable::kTask);
  task->owner_or_entry.store(reinterpret_cast<void*>(entry), std::memory_order_relaxed);
  task->argument = argument;
  task->clear_managed_flag(Schedulable::kManagedFlagCarriesFiber);
  return task;
}

bool Domain::BindTask(void* self, Schedulable* task, Bound* out) {
  if (!task->set_managed_flag(Schedulable::kManagedFlagBound)) return false;
  out->entry = reinterpret_cast<EntryRoutine>(task->owner_or_entry.load(std::memory_order_acquire));
  out->argument = task->argument;
  task->owner_or_entry.store(self, std::memory_order_release);
  return true;
}

void Domain::SetRootScheduler(Scheduler* root) {
  SCHEDULING_CHECK(root_scheduler_ == nullptr, "!root_scheduler_", "domain already has a root scheduler");
  root_scheduler_ = root;
}

void Domain::DomainStartPBR(Schedulable* self) {
  SCHEDULING_CHECK(SchedulingGuard::DisableRescheduling(), "SchedulingGuard::DisableRescheduling()",
              "Unexpected DomainStartPBR call: no thread identity.");
  // The raised depth stays until the region ends.
  if (Schedulable* next = DomainLeaveSlot(self)) next->domain()->Wakeup(next);
}

void Domain::DomainEndPBR(Schedulable* self) {
  Schedulable* p = DomainObservedWakeup(self);
  if (p == nullptr) {
    Block(self, KernelTimeout::Never());
  } else if (p != self) {
    HandOff(self, p, KernelTimeout::Never());
  }
  SchedulingGuard::EnableRescheduling();
}

void RegisterDomain(Domain* domain) {
  absl::MutexLock lock(&g_domains_mu);
  Domains().push_back(domain);
}

int CountRegisteredDomains(const std::string& name) {
  absl::MutexLock lock(&g_domains_mu);
  int n = 0;
  for (const Domain* d : Domains()) n += d->name() == name ? 1 : 0;
  return n;
}

// ---- SchedulingGuard ----

bool SchedulingGuard::DisableRescheduling() {
  ThreadState* state = CurrentThreadStateIfPresent();
  if (state == nullptr) return false;
  ++state->rescheduling_disabled_depth;
  return true;
}

void SchedulingGuard::EnableRescheduling() {
  ThreadState* state = CurrentThreadStateIfPresent();
  if (state != nullptr) --state->rescheduling_disabled_depth;
}

// ---- Downcalls ----

Schedulable* DomainWake(Schedulable* s, int32_t n) {
  ThreadState* state = State();
  BeginOperation(state);
  return FinishOperation(state, WakeImpl(s, n));
}

Schedulable* DomainWakeup(Schedulable* s) {
  ThreadState* state = State();
  ++state->rescheduling_disabled_depth;
  Schedulable* next = DomainWake(s, 1);
  --state->rescheduling_disabled_depth;
  return next;
}

void DomainWakeupAndDispatch(Schedulable* s) {
  ThreadState* state = State();
  ++state->rescheduling_disabled_depth;
  if (Schedulable* next = DomainWake(s, 1)) next->domain()->Wakeup(next);
  --state->rescheduling_disabled_depth;
}

Schedulable* DomainSwitchFrom(Schedulable* previous, bool yield) {
  ThreadState* state = State();
  BeginOperation(state);
  return FinishOperation(state, SwitchFromImpl(previous, yield));
}

bool DomainReschedule(bool yield, KernelTimeout deadline) {
  ThreadState* state = State();
  Schedulable* cur = state->link.load(std::memory_order_relaxed);
  SCHEDULING_CHECK(cur != nullptr && cur->managing_slot != nullptr,
              "prev->managing_slot != Slot::NullSlot()",
              "Attempt to reschedule without a slot (inside PBR?).");
  ++state->rescheduling_disabled_depth;
  Domain* domain = cur->domain();
  domain->PrepareReschedule(cur);
  Schedulable* next = DomainSwitchFrom(cur, yield);
  bool result;
  if (next == cur) {
    result = true;
  } else if (next != nullptr) {
    result = domain->HandOff(cur, next, deadline);
  } else {
    result = domain->Block(cur, deadline);
  }
  --state->rescheduling_disabled_depth;
  return result;
}

Schedulable* DomainLeaveSlot(Schedulable* task) {
  ThreadState* state = State();
  ++state->rescheduling_disabled_depth;
  // With the last 1 taken by the switch, the region's 2^31 - 1 in all.
  task->runnable_count.fetch_add(-(kBlockingRegionCount - 1), std::memory_order_acq_rel);
  Schedulable* next = DomainSwitchFrom(task, /*yield=*/false);
  --state->rescheduling_disabled_depth;
  return next;
}

Schedulable* DomainObservedWakeup(Schedulable* task) {
  SCHEDULING_CHECK(task->runnable_count.load(std::memory_order_relaxed) < kSynchronizeBlockMinCount,
              "woken->runnable_count.load(std::memory_order_relaxed) < kSynchronizeBlockMinCount",
              "unmatched DomainObservedWakeup()");
  ThreadState* state = State();
  ++state->rescheduling_disabled_depth;
  Schedulable* next = DomainWake(task, kBlockingRegionCount);
  --state->rescheduling_disabled_depth;
  return next;
}

void RunOrDefer(EntryRoutine routine, void* argument) {
  ThreadState* state = CurrentThreadStateIfPresent();
  if (state != nullptr && (state->operation_flags & kInside) != 0) {
    if (t_deferred.calls == nullptr) t_deferred.calls = new std::vector<std::pair<EntryRoutine, void*>>;
    t_deferred.calls->emplace_back(routine, argument);
    state->operation_flags |= kDeferredPending;
    return;
  }
  const bool disabled = SchedulingGuard::DisableRescheduling();
  routine(argument);
  if (disabled) SchedulingGuard::EnableRescheduling();
}

void RegainSlotAfterTimeout(Domain* domain, Schedulable* self) {
  Schedulable* next = DomainWakeup(self);
  if (next == nullptr) {
    domain->Block(self, KernelTimeout::Never());
  } else if (next != self) {
    domain->HandOff(self, next, KernelTimeout::Never());
  }
}

Schedulable* CurrentSchedulable() {
  ThreadState* state = CurrentThreadStateIfPresent();
  return state == nullptr ? nullptr : state->link.load(std::memory_order_relaxed);
}

void PotentiallyBlockingRegionBegin() {
  ThreadState* state = CurrentThreadStateIfPresent();
  if (state == nullptr) return;
  ++state->guard_depth;
  BlockingRegionBegin();
}

void PotentiallyBlockingRegionEnd() { BlockingRegionEnd(); }

void PotentiallyBlockingRegionGuardReleased() {
  ThreadState* state = CurrentThreadStateIfPresent();
  if (state != nullptr && state->guard_depth > 0) --state->guard_depth;
}

}  // namespace base::scheduling
