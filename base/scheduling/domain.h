// The scheduling core: domains, the scheduler tree, schedulables and the
// downcalls that move schedulables between runnable, running and blocked.
//
// A Domain owns execution resources (kernel threads) and decides how a task
// is put on a thread, parked and switched. Its root Scheduler has one CPU
// slot per unit of the domain's concurrency; a child scheduler's slots are
// themselves schedulables competing for the parent's slots. A running task
// holds a slot of its scheduler, which holds a slot of the parent, up to a
// root slot.
//
//   PthreadDomain* domain = PthreadDomain::Create("io", 2);
//   auto* root = new thread::OrderedScheduler(thread::OrderedScheduler::kFifo, domain);
//   Schedulable* task = domain->CreateSchedulable(root, &Entry, argument);
//   DomainWakeupAndDispatch(task);     // runs once a slot is free
//
// The runnable count of a schedulable: -1 blocked (initial), 0 runnable or
// running, above 0 running with that many wake-ups not yet consumed. Only a
// transition from below 0 to 0 or above makes a schedulable runnable. A task
// inside a potentially blocking region is lowered by a further 2^31 - 1 so
// that wake-ups cannot make it runnable meanwhile; kSynchronizeBlockMinCount
// separates the two ranges. The counts use std::atomic<int32_t>, whose
// arithmetic wraps by definition.
//
// Broken invariants are fatal checks; nothing is a recoverable error.
//
// Thread-safety: counts and managed flags change with atomic read-modify-
// write operations; scheduler policy state only under the scheduler's
// CombiningLock. The downcalls concern the calling thread's own task, except
// DomainWake/DomainWakeup/DomainWakeupAndDispatch, which any thread may call
// for any schedulable.
#ifndef BASE_SCHEDULING_DOMAIN_H_
#define BASE_SCHEDULING_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/scheduling/kernel_timeout.h"

#include "absl/base/internal/raw_logging.h"

// A broken scheduling invariant: the fatal check line "Check <text> failed:
// <message>", written raw (the scheduling code runs inside the mutex
// library's slow paths, where the logger may not be usable).
#define SCHEDULING_CHECK(condition, text, message)                             \
  do {                                                                         \
    if (!(condition)) ABSL_RAW_LOG(FATAL, "Check %s failed: %s", text, message); \
  } while (0)

namespace thread::internal {
// The fiber counters of a domain (defined by the fiber library).
struct PerDomainCounters;
}  // namespace thread::internal

namespace base::scheduling {

class Domain;
class Scheduler;

using EntryRoutine = void (*)(void*);

inline constexpr int32_t kSynchronizeBlockMinCount = -(1 << 30);
// What a potentially blocking region takes off a task's count in all.
inline constexpr int32_t kBlockingRegionCount = INT32_MAX;  // 2^31 - 1

// The unit of scheduling: a CPU slot of some scheduler, or a task. One cache
// line; made and freed by its scheduler.
class alignas(64) Schedulable {
 public:
  enum Kind : uint32_t { kSlot = 1, kTask = 2 };

  // Managed flags owned by the domains.
  static constexpr uint32_t kManagedFlagBound = 0x20000;
  static constexpr uint32_t kManagedFlagCarriesFiber = 0x1000000;

  Schedulable(Kind kind, Scheduler* scheduler) : kind(kind), scheduler(scheduler) {}
  Schedulable(const Schedulable&) = delete;
  Schedulable& operator=(const Schedulable&) = delete;

  bool is_slot() const { return kind == kSlot; }
  bool is_task() const { return kind == kTask; }
  // The domain of the scheduler that schedules it (slots of a root: the
  // owner's).
  Domain* domain() const;

  // Sets `flag`; returns whether it was clear.
  bool set_managed_flag(uint32_t flag) {
    return (managed_flags.fetch_or(flag, std::memory_order_acq_rel) & flag) == 0;
  }
  void clear_managed_flag(uint32_t flag) {
    managed_flags.fetch_and(~flag, std::memory_order_acq_rel);
  }
  bool has_managed_flag(uint32_t flag) const {
    return (managed_flags.load(std::memory_order_acquire) & flag) != 0;
  }

  const Kind kind;
  std::atomic<int32_t> runnable_count{-1};
  // The scheduler that schedules this one; null for a root slot.
  Scheduler* const scheduler;
  // The slot (of `scheduler`) running it; null while not running. Written
  // only by the thread that owns the slot at that moment.
  Schedulable* managing_slot = nullptr;
  // A slot: the scheduler whose slot it is. A task: its entry routine until
  // a domain thread binds it, then that thread's marker.
  std::atomic<void*> owner_or_entry{nullptr};
  // Next in its scheduler's run queue.
  Schedulable* queue_next = nullptr;
  std::atomic<uint32_t> managed_flags{0};
  // The entry's argument (for fibers, the fiber).
  void* argument = nullptr;
};
static_assert(sizeof(Schedulable) == 64, "a schedulable is one cache line");

// A node of the scheduler tree. Reference-counted: the creator holds one
// reference until Release(), each child scheduler and each live schedulable
// made by it one more; the last reference destroys it through RunOrDefer().
class Scheduler {
 public:
  // A root scheduler of `domain`, with the domain's concurrency as slots.
  // A second root of one domain is fatal.
  explicit Scheduler(Domain* domain);
  // A child of `parent` with `num_slots` slots (at most the parent's).
  Scheduler(Scheduler* parent, int32_t num_slots);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Takes a reference and makes a schedulable of `kind` scheduled by this
  // scheduler (count -1, no managing slot, flags 0).
  virtual Schedulable* NewSchedulable(Schedulable::Kind kind);
  // `s` of this scheduler became runnable; returns one of this scheduler's
  // slots that must now be activated in the parent, or null.
  virtual Schedulable* OnRunnable(Schedulable* s) = 0;
  // `slot` finished running `previous` (null: the slot was just activated);
  // returns what the slot runs next, or null when the slot is released.
  virtual Schedulable* PickNext(Schedulable* slot, Schedulable* previous,
                                bool previous_runnable) = 0;
  // Like PickNext, but only records the outcome; returns whether the slot
  // stays active. No downcall calls it.
  virtual bool OnYield(Schedulable* slot, Schedulable* previous, bool previous_runnable) = 0;
  // Frees `s` and drops its reference.
  virtual void DeleteSchedulable(Schedulable* s);
  virtual void OnRelease() {}

  // The creator gives up its reference.
  void Release();
  void Ref() { references_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();

  Domain* domain() const { return domain_; }
  Scheduler* parent() const { return parent_; }
  int32_t depth() const { return depth_; }
  int32_t num_slots() const { return num_slots_; }
  bool released() const { return released_; }

 protected:
  // Drops the reference held on the parent.
  virtual ~Scheduler();

  // A slot owned by this scheduler: made by the parent's NewSchedulable, or
  // stand-alone for a root.
  Schedulable* CreateSlot();
  void DestroySlot(Schedulable* slot);

 private:
  static void Destroy(void* scheduler);

  Domain* const domain_;
  Scheduler* const parent_;
  const int32_t depth_;
  const int32_t num_slots_;
  std::atomic<int32_t> references_{1};
  bool released_ = false;
};

// The scheduler whose slot `slot` is.
inline Scheduler* OwnerOf(const Schedulable* slot) {
  return static_cast<Scheduler*>(slot->owner_or_entry.load(std::memory_order_relaxed));
}

class Domain {
 public:
  // What BindSchedulable hands back.
  struct Bound {
    EntryRoutine entry = nullptr;
    void* argument = nullptr;
  };

  // Stores the name and the concurrency (root slots); no root scheduler yet.
  // Installs the scheduling core's downcalls for the blocking hooks.
  Domain(std::string name, int32_t concurrency);
  // Leaves the registry.
  virtual ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  // A task of `scheduler` (which must belong to this domain) carrying
  // `entry` and `argument`.
  virtual Schedulable* CreateSchedulable(Scheduler* scheduler, EntryRoutine entry,
                                         void* argument) = 0;
  // `task` was given a slot and must run: put it on a thread.
  virtual void Wakeup(Schedulable* task) = 0;
  // Parks the calling task's thread until it is given a slot again; false
  // when `deadline` passed first.
  virtual bool Block(Schedulable* self, KernelTimeout deadline) = 0;
  // Runs `next` in place of the calling task and parks the caller.
  virtual bool HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) = 0;
  // The calling task enters / leaves a potentially blocking region: its
  // slot goes to other work meanwhile; the end returns once the task holds
  // a slot again.
  virtual void DomainStartPBR(Schedulable* self);
  virtual void DomainEndPBR(Schedulable* self);
  virtual void PrepareReschedule(Schedulable* /*self*/) {}
  virtual void Quiesce() {}
  // If `task` is not yet bound: binds it to `self` (a thread marker), hands
  // back its entry and argument and returns true.
  virtual bool BindSchedulable(void* self, Schedulable* task, Bound* out) = 0;

  // What CreateSchedulable does in every domain of this program: a task of
  // `scheduler` (fatal "scheduler from remote domain" when it belongs to
  // another domain) carrying `entry` and `argument`, without a fiber.
  Schedulable* NewTask(Scheduler* scheduler, EntryRoutine entry, void* argument);
  // What BindSchedulable does in every domain of this program: sets the
  // bound flag; when it was clear, hands back the entry and argument, stores
  // `self` in the task's entry field and returns true.
  bool BindTask(void* self, Schedulable* task, Bound* out);

  bool IsBoundToThread(const Schedulable* task) const {
    return task->has_managed_flag(Schedulable::kManagedFlagBound);
  }

  const std::string& name() const { return name_; }
  int32_t concurrency() const { return concurrency_; }
  Scheduler* root_scheduler() const { return root_scheduler_; }
  // Fatal when the domain has one already.
  void SetRootScheduler(Scheduler* root);

  const std::shared_ptr<thread::internal::PerDomainCounters>& counters() const {
    return counters_;
  }
  void set_counters(std::shared_ptr<thread::internal::PerDomainCounters> counters) {
    counters_ = std::move(counters);
  }

 private:
  std::shared_ptr<thread::internal::PerDomainCounters> counters_;
  std::string name_;
  int32_t concurrency_;
  Scheduler* root_scheduler_ = nullptr;
};

// Adds `domain` to the process-wide list of domains.
void RegisterDomain(Domain* domain);
// How many registered domains are named `name` (tests and diagnostics).
int CountRegisteredDomains(const std::string& name);

// ---- Downcalls ----------------------------------------------------------

// Adds `n` to `s`'s count; when that makes it runnable, activates slots up
// the tree. Returns the task a newly activated root slot must run, or null.
Schedulable* DomainWake(Schedulable* s, int32_t n);
Schedulable* DomainWakeup(Schedulable* s);
// DomainWakeup, and a returned task goes to its domain's Wakeup.
void DomainWakeupAndDispatch(Schedulable* s);
// Gives up `previous`'s slot (or, for a slot, starts from it) and returns
// the task the slot runs next, or null when it went idle.
Schedulable* DomainSwitchFrom(Schedulable* previous, bool yield);
// The calling thread's task blocks (yield false) until woken or `deadline`,
// or yields (true). Returns false only at the deadline.
bool DomainReschedule(bool yield, KernelTimeout deadline);
// The task's entry returned or it enters a region: takes it off its slot
// for good (until DomainObservedWakeup) and returns the slot's next task.
Schedulable* DomainLeaveSlot(Schedulable* task);
// Ends what DomainLeaveSlot began: makes `task` runnable again. Returns the
// task the calling thread must run (possibly `task`), or null.
Schedulable* DomainObservedWakeup(Schedulable* task);
// Runs routine(argument) now, with rescheduling disabled, unless the calling
// thread is inside a scheduling operation; then when the operation ends.
void RunOrDefer(EntryRoutine routine, void* argument);
// The calling thread's current task (its scheduling link), or null.
Schedulable* CurrentSchedulable();

// Hooks around a wait for another thread's static initialisation.
void PotentiallyBlockingRegionBegin();
void PotentiallyBlockingRegionEnd();
void PotentiallyBlockingRegionGuardReleased();

// Raises the calling thread's rescheduling-disabled depth for a scope.
class SchedulingGuard {
 public:
  // Raises the depth; false when the thread has no identity record.
  static bool DisableRescheduling();
  static void EnableRescheduling();
  class ScopedDisable {
   public:
    ScopedDisable() { DisableRescheduling(); }
    ~ScopedDisable() { EnableRescheduling(); }
    ScopedDisable(const ScopedDisable&) = delete;
    ScopedDisable& operator=(const ScopedDisable&) = delete;
  };
};

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_DOMAIN_H_
