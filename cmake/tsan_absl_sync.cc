// Happens-before edges of absl::Mutex and absl::CondVar for ThreadSanitizer.
//
// The tree's "tsan" programs link Debian's absl, which is built without
// ThreadSanitizer: TSan does not see that a Mutex orders the accesses it
// guards, and reports every access to guarded data from two threads as a
// race. Linked into each such program (quorix_variant_executable in
// quorix.cmake), this file interposes the library's out-of-line lock,
// unlock and wait operations. Each calls the library's own (found with
// dlsym(RTLD_NEXT)) and tells TSan that the mutex is released before it is
// given up (__tsan_release on its address) and acquired once it is held
// (__tsan_acquire), which is what the instrumented library would say.
//
// A Condition is evaluated inside the library's operations, with the mutex
// held but before the acquisition above is told or after the release is:
// by the waiter as it takes the mutex back, or by another thread that
// releases the mutex and evaluates its waiters' conditions for them (on the
// waiter's captured state, which may sit on the waiter's stack). So each
// waiting operation passes the library a condition of its own (a
// HeldCondition) that evaluates the caller's between an acquisition and a
// release of the mutex: the reads the condition makes are ordered with the
// writes of every holder, whichever thread makes them.
//
// Shared holds are treated as exclusive ones: a reader's release is seen by
// later readers too. That adds edges between readers, so it can hide a race
// between two readers (which a reader lock does not order anyway), never
// report one that is not there.
//
// absl's deadlock detection is turned off in these programs. Debian's absl
// runs it on every lock: it records the lock graph and a stack trace per
// mutex (taken with the tree's unwinder, base/examine_stack.cc) in storage
// that its internal spin lock guards, and that lock is inline code of the
// uninstrumented library, which nothing here can show TSan. Its writes
// from two lockers would read as races. The same cases run with the
// detection on in the tree's other programs.
//
// absl's low-level allocator (LowLevelAlloc), which makes the thread
// identities the mutexes block on, maps fresh pages for its arenas with
// mmap and carves blocks from them under its arena lock, which TSan cannot
// see either. TSan counts a mapping as a write of the whole range by the
// mapping thread; so a thread whose identity is carved from pages another
// thread mapped is reported against that mapping at its first read of the
// identity. tsan.supp names the allocator for such reports, but a
// suppression matches only a stack TSan can restore, and the mapping
// thread's history may be gone by the time the reader comes. The
// allocator's entry points are interposed below: each runs the library's
// with TSan ignoring the calling thread's writes, and TSan records a
// mapping made while writes are ignored as fresh memory that no thread has
// touched, which is what the kernel hands out. What the block's users do
// with it afterwards is seen as before.
//
// absl::call_once runs the call on the first caller; a caller that comes
// while it runs waits in the library's SpinLockWait, whose acquire load of
// the once word (which the runner sets with a release exchange, in the
// caller's instrumented code) TSan does not see: what the call wrote would
// read as raced by the waiter. SpinLockWait is interposed to acquire the
// word for TSan once the library's wait has returned.
//
// A spin lock's Lock(), inline in its caller, tells TSan that the lock's own
// code runs until the lock is held (__tsan_mutex_pre_lock .. post_lock), and
// TSan ignores the thread's accesses and synchronisation meanwhile. Under
// contention that span holds the library's SlowLock, which calls the tree's
// delay hook (base/spinlock_wait.cc); for a cooperative lock the hook enters
// a potentially blocking region, so the waiting thread's task hands its slot
// to other work, and to another thread, and takes a slot back before the
// lock is held. Unseen, that hand-over leaves the task that got the slot
// reported as racing with what the waiter wrote before it waited (the
// scheduler tree's slots, or the tasks' own data). The slow path is a
// diversion of the lock into the scheduler, which __tsan_mutex_pre_divert
// and post_divert say: SlowLock is interposed to leave the ignored span
// around the library's. Only a caller compiled with ThreadSanitizer (this
// program's own code, linked into the executable) has begun that span;
// the library reaches SlowLock from its own locks without it, and leaving
// a span that was not begun is fatal to TSan.
//
// Only in "tsan" programs; an interposed name that the library lacks ends
// the program at its first use with a message.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/base/internal/low_level_alloc.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/spinlock_wait.h"
#include "absl/base/options.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

// The bounds of the executable's code (GNU ld's).
extern "C" char __executable_start[];
extern "C" char etext[];

namespace {

// TSan's dynamic annotations (exported by its runtime).
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);

#define QUORIX_TSAN_STRINGIFY_INNER(x) #x
#define QUORIX_TSAN_STRINGIFY(x) QUORIX_TSAN_STRINGIFY_INNER(x)

// The library's definition of the member whose mangled name, after
// "_ZN4absl" and the inline namespace, is `rest`.
// The name is put together in a buffer of the stack: the first call of a
// wrapper may come from a signal handler (a spin lock a thread dump's
// handler takes), where an allocation is not allowed.
template <typename F>
F Real(const char* rest) {
  const char* ns = QUORIX_TSAN_STRINGIFY(ABSL_OPTION_INLINE_NAMESPACE_NAME);
  char name[512];
  snprintf(name, sizeof(name), "_ZN4absl%zu%s%s", strlen(ns), ns, rest);
  void* real = dlsym(RTLD_NEXT, name);
  if (real == nullptr) {
    fprintf(stderr, "tsan_absl_sync: %s not found in absl\n", name);
    abort();
  }
  return reinterpret_cast<F>(real);
}

using absl::base_internal::LowLevelAlloc;
using absl::base_internal::SchedulingMode;
using absl::base_internal::SpinLockWaitTransition;
using absl::Condition;
using absl::CondVar;
using absl::Duration;
using absl::Mutex;
using absl::Time;

void Acquired(const Mutex* mu) { __tsan_acquire(const_cast<Mutex*>(mu)); }
void Releasing(const Mutex* mu) { __tsan_release(const_cast<Mutex*>(mu)); }

// The caller's condition, evaluated as a holder of `mu`: whichever thread
// the library evaluates it on, it first acquires and then releases the
// mutex for TSan. A waiter that does not hold the mutex yet (LockWhen and
// its kin) hands its condition to the other threads through the library's
// queue, not through the mutex: so the waiter also releases the
// HeldCondition itself once made, and every evaluation acquires it first,
// which orders the condition and what it captured (often on the waiter's
// stack) before its reads. The condition handed to the library is made
// with its untyped constructor, so that the library reads it and calls
// Eval in its own (uninstrumented) code: the typed one would have it read
// by absl's inline CastAndCallFunction, which is instrumented here and runs
// before Eval can acquire anything. Lives in the frame of the waiting
// operation, which the library's use of the condition does not outlive.
class HeldCondition {
 public:
  HeldCondition(const Condition& cond, const Mutex* mu)
      : cond_(&cond), mu_(mu), condition_(&HeldCondition::Eval, static_cast<void*>(this)) {
    __tsan_release(this);
  }
  HeldCondition(const HeldCondition&) = delete;
  HeldCondition& operator=(const HeldCondition&) = delete;

  const Condition& condition() const { return condition_; }

 private:
  static bool Eval(void* arg) {
    HeldCondition* held = static_cast<HeldCondition*>(arg);
    __tsan_acquire(held);  // before any read of it
    Acquired(held->mu_);
    const bool result = held->cond_->Eval();
    Releasing(held->mu_);
    return result;
  }

  const Condition* const cond_;
  const Mutex* const mu_;
  const Condition condition_;
};

// Runs `call` (one of the allocator's operations) with the calling
// thread's writes ignored, so that a mapping it makes counts as fresh
// memory. The allocator's own code is not instrumented; the only other
// writes ignored are those of the tree's spin-lock delay hook, should the
// arena's lock be contended meanwhile: those go unchecked for the call,
// which can hide a race, never report one that is not there.
template <typename Call>
auto FreshMappings(Call call) {
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  auto result = call();
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  return result;
}

// Whether `pc` lies in this program's own (instrumented) code.
bool InProgramCode(const void* pc) {
  const char* const p = static_cast<const char*>(pc);
  return p >= __executable_start && p < etext;
}

const bool g_deadlock_detection_off = [] {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return true;
}();

}  // namespace

// Each definition: the library's operation, with the edges around it. A
// wait gives the mutex up and takes it back.

void Mutex::Lock() {
  static const auto real = Real<void (*)(Mutex*)>("5Mutex4LockEv");
  real(this);
  Acquired(this);
}

void Mutex::ReaderLock() {
  static const auto real = Real<void (*)(Mutex*)>("5Mutex10ReaderLockEv");
  real(this);
  Acquired(this);
}

void Mutex::Unlock() {
  static const auto real = Real<void (*)(Mutex*)>("5Mutex6UnlockEv");
  Releasing(this);
  real(this);
}

void Mutex::ReaderUnlock() {
  static const auto real = Real<void (*)(Mutex*)>("5Mutex12ReaderUnlockEv");
  Releasing(this);
  real(this);
}

bool Mutex::TryLock() {
  static const auto real = Real<bool (*)(Mutex*)>("5Mutex7TryLockEv");
  const bool locked = real(this);
  if (locked) Acquired(this);
  return locked;
}

bool Mutex::ReaderTryLock() {
  static const auto real = Real<bool (*)(Mutex*)>("5Mutex13ReaderTryLockEv");
  const bool locked = real(this);
  if (locked) Acquired(this);
  return locked;
}

void Mutex::LockWhen(const Condition& cond) {
  static const auto real =
      Real<void (*)(Mutex*, const Condition&)>("5Mutex8LockWhenERKNS0_9ConditionE");
  const HeldCondition held(cond, this);
  real(this, held.condition());
  Acquired(this);
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  static const auto real =
      Real<void (*)(Mutex*, const Condition&)>("5Mutex14ReaderLockWhenERKNS0_9ConditionE");
  const HeldCondition held(cond, this);
  real(this, held.condition());
  Acquired(this);
}

bool Mutex::LockWhenWithTimeout(const Condition& cond, Duration timeout) {
  static const auto real = Real<bool (*)(Mutex*, const Condition&, Duration)>(
      "5Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE");
  const HeldCondition held(cond, this);
  const bool result = real(this, held.condition(), timeout);
  Acquired(this);  // held on return whatever the result
  return result;
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, Time deadline) {
  static const auto real = Real<bool (*)(Mutex*, const Condition&, Time)>(
      "5Mutex20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE");
  const HeldCondition held(cond, this);
  const bool result = real(this, held.condition(), deadline);
  Acquired(this);
  return result;
}

bool Mutex::ReaderLockWhenWithTimeout(const Condition& cond, Duration timeout) {
  static const auto real = Real<bool (*)(Mutex*, const Condition&, Duration)>(
      "5Mutex25ReaderLockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE");
  const HeldCondition held(cond, this);
  const bool result = real(this, held.condition(), timeout);
  Acquired(this);
  return result;
}

bool Mutex::ReaderLockWhenWithDeadline(const Condition& cond, Time deadline) {
  static const auto real = Real<bool (*)(Mutex*, const Condition&, Time)>(
      "5Mutex26ReaderLockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE");
  const HeldCondition held(cond, this);
  const bool result = real(this, held.condition(), deadline);
  Acquired(this);
  return result;
}

void Mutex::Await(const Condition& cond) {
  static const auto real =
      Real<void (*)(Mutex*, const Condition&)>("5Mutex5AwaitERKNS0_9ConditionE");
  const HeldCondition held(cond, this);
  Releasing(this);
  real(this, held.condition());
  Acquired(this);
}

bool Mutex::AwaitWithTimeout(const Condition& cond, Duration timeout) {
  static const auto real = Real<bool (*)(Mutex*, const Condition&, Duration)>(
      "5Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE");
  const HeldCondition held(cond, this);
  Releasing(this);
  const bool result = real(this, held.condition(), timeout);
  Acquired(this);
  return result;
}

bool Mutex::AwaitWithDeadline(const Condition& cond, Time deadline) {
  static const auto real = Real<bool (*)(Mutex*, const Condition&, Time)>(
      "5Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE");
  const HeldCondition held(cond, this);
  Releasing(this);
  const bool result = real(this, held.condition(), deadline);
  Acquired(this);
  return result;
}

void CondVar::Wait(Mutex* mu) {
  static const auto real = Real<void (*)(CondVar*, Mutex*)>("7CondVar4WaitEPNS0_5MutexE");
  Releasing(mu);
  real(this, mu);
  Acquired(mu);
}

bool CondVar::WaitWithTimeout(Mutex* mu, Duration timeout) {
  static const auto real = Real<bool (*)(CondVar*, Mutex*, Duration)>(
      "7CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE");
  Releasing(mu);
  const bool result = real(this, mu, timeout);
  Acquired(mu);
  return result;
}

bool CondVar::WaitWithDeadline(Mutex* mu, Time deadline) {
  static const auto real =
      Real<bool (*)(CondVar*, Mutex*, Time)>("7CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE");
  Releasing(mu);
  const bool result = real(this, mu, deadline);
  Acquired(mu);
  return result;
}

// The allocator's operations that may map pages: a block of the default
// arena, a block of a given arena, and a new arena (whose record comes from
// the allocator's own arena).

void* LowLevelAlloc::Alloc(size_t request) {
  static const auto real = Real<void* (*)(size_t)>("13base_internal13LowLevelAlloc5AllocEm");
  return FreshMappings([&] { return real(request); });
}

void* LowLevelAlloc::AllocWithArena(size_t request, Arena* arena) {
  static const auto real = Real<void* (*)(size_t, Arena*)>(
      "13base_internal13LowLevelAlloc14AllocWithArenaEmPNS2_5ArenaE");
  return FreshMappings([&] { return real(request, arena); });
}

LowLevelAlloc::Arena* LowLevelAlloc::NewArena(int32_t flags) {
  static const auto real =
      Real<Arena* (*)(int32_t)>("13base_internal13LowLevelAlloc8NewArenaEi");
  return FreshMappings([&] { return real(flags); });
}

// The wait of absl::call_once (and of any other user of the library's
// transitions): it returns once it has seen, with an acquire load or
// exchange of `w`, a transition it may make; the same acquisition for TSan.
uint32_t absl::base_internal::SpinLockWait(std::atomic<uint32_t>* w, int n,
                                           const SpinLockWaitTransition trans[],
                                           SchedulingMode scheduling_mode) {
  static const auto real =
      Real<uint32_t (*)(std::atomic<uint32_t>*, int, const SpinLockWaitTransition*,
                        SchedulingMode)>(
          "13base_internal12SpinLockWaitEPSt6atomicIjEiPKNS1_22SpinLockWaitTransitionENS1_"
          "14SchedulingModeE");
  const uint32_t result = real(w, n, trans, scheduling_mode);
  __tsan_acquire(w);
  return result;
}

void absl::base_internal::SpinLock::SlowLock() {
  // The return address is in the caller's inline Lock().
  const bool annotated = InProgramCode(__builtin_return_address(0));
  if (annotated) __tsan_mutex_pre_divert(this, 0);
  // Looked up only once out of the ignored span: there, TSan would not see
  // this thread take the lookup's guard, and would report the read of
  // `real` as racing with the thread that made it.
  static const auto real =
      Real<void (*)(absl::base_internal::SpinLock*)>("13base_internal8SpinLock8SlowLockEv");
  real(this);
  if (annotated) __tsan_mutex_post_divert(this, 0);
}
