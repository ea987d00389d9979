// Thread: the runtime's native thread. An object that owns one POSIX thread,
// carries its start options and a name prefix, is started once and, when
// joinable, joined once.
//
//   class Worker : public Thread {
//    public:
//     Worker() : Thread(ThreadOptions().set_joinable(true), "worker") {}
//     void Run() override { ... }
//   };
//   Worker worker;
//   worker.Start();
//   worker.Join();
//
//   ClosureThread timer(ThreadOptions(), "timedcall", [] { ... });
//   StartDetachedThread("reaper", [] { ... });  // deletes itself after
//
// Every started thread registers in the live-thread registry
// (thread/live_thread.h) as "<prefix>/<tid>", gets its own alternate signal
// stack and its stack record (thread/thread_stack_record.h), and is named
// in the kernel by the first 15 characters of its prefix ("unnamed" when the
// prefix is empty). A thread whose alternate signal stack cannot be mapped,
// or whose records cannot be allocated, for want of memory runs without
// them and says so on standard error (a raw line, which allocates nothing);
// it never ends the process for it.
//
// Misuse is fatal: Start twice, SetJoinable or SetNamePrefix after Start, an
// invalid prefix in SetNamePrefix, Join of a thread that is not joinable or
// not started, a failed pthread_join. A joinable thread destroyed without
// Join logs "Joinable thread was not joined.  This will likely leak
// resources associated with the thread." and is neither joined nor
// detached.
//
// Thread-safety: one owner calls the setters, Start and Join; the owner
// keeps the object alive until Run has returned (for a joinable thread,
// until Join). Any thread may create and start threads.
#ifndef THREAD_THREAD_H_
#define THREAD_THREAD_H_

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"

DECLARE_V1_FLAG(int32, default_thread_stack_size);
DECLARE_V1_FLAG(int32, default_thread_stack_guard);

namespace util {
class Clock;
}  // namespace util

// The start options of a Thread. A plain value; the setters return *this.
class ThreadOptions {
 public:
  // Stack size and guard from the flags default_thread_stack_size and
  // default_thread_stack_guard; the rest as documented per field.
  ThreadOptions();

  // Bytes of stack; 0: the built-in default (1,998,848 times the allocator's
  // stack multiplier). The static thread-local block is added on top; the
  // total is at least 16,384 and rounded up to the page size.
  int64_t stack_size() const { return stack_size_; }
  ThreadOptions& set_stack_size(int64_t bytes) { stack_size_ = bytes; return *this; }
  // Bytes of guard, rounded up to the page size; 0: 1 MiB.
  int64_t stack_guard_size() const { return stack_guard_size_; }
  ThreadOptions& set_stack_guard_size(int64_t bytes) { stack_guard_size_ = bytes; return *this; }
  // 3 asks for a real-time FIFO thread; every other value (default 1)
  // inherits the scheduling attributes.
  int32_t scheduling_class() const { return scheduling_class_; }
  ThreadOptions& set_scheduling_class(int32_t c) { scheduling_class_ = c; return *this; }
  // The FIFO priority of class 3; -1 (default): the highest minus one.
  int32_t realtime_priority() const { return realtime_priority_; }
  ThreadOptions& set_realtime_priority(int32_t p) { realtime_priority_ = p; return *this; }
  // Added to the thread's nice value at its start; 0: no change.
  int32_t nice_increment() const { return nice_increment_; }
  ThreadOptions& set_nice_increment(int32_t n) { nice_increment_ = n; return *this; }
  // The thread's I/O priority, set when both are 0 or more (default -1).
  int32_t io_priority_level() const { return io_priority_level_; }
  ThreadOptions& set_io_priority_level(int32_t l) { io_priority_level_ = l; return *this; }
  int32_t io_priority_class() const { return io_priority_class_; }
  ThreadOptions& set_io_priority_class(int32_t c) { io_priority_class_ = c; return *this; }
  // Whether the thread must be joined (default false: detached).
  bool joinable() const { return joinable_; }
  ThreadOptions& set_joinable(bool joinable) { joinable_ = joinable; return *this; }

 private:
  int64_t stack_size_;
  int64_t stack_guard_size_;
  int32_t scheduling_class_ = 1;
  int32_t realtime_priority_ = -1;
  int32_t nice_increment_ = 0;
  int32_t io_priority_level_ = -1;
  int32_t io_priority_class_ = -1;
  bool joinable_ = false;
};

namespace thread::internal {
class CpuSubcontainer;
}  // namespace thread::internal

class Thread {
 public:
  static constexpr int kMaxCreatorFrames = 32;

  // Default options, empty prefix.
  Thread();
  // An invalid prefix is logged at error level and kept.
  Thread(const ThreadOptions& options, absl::string_view name_prefix);
  // Logs the leak line when a started joinable thread was not joined.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // REQUIRES: before Start (fatal otherwise).
  void SetJoinable(bool joinable);
  // REQUIRES: before Start; an invalid prefix is fatal here.
  void SetNamePrefix(absl::string_view name_prefix);
  // Stores the stack-size option. REQUIRES: before Start.
  void SetStackSize(int64_t bytes);
  // The CPU subcontainer (thread/cpu_subcontainer.h) the thread moves into
  // when it starts; not owned, must outlive the start. REQUIRES: before
  // Start.
  void SetSubcontainer(thread::internal::CpuSubcontainer* subcontainer);

  // Starts the thread; fatal when called twice or when the thread cannot be
  // created (after 20 retries, 192 s in all, when the system lacks
  // resources). Returns once the new thread runs with its records made (its
  // live-thread record, its alternate signal stack, its kernel name, the
  // data its log statements build their lines in), or
  // after 10 s when it has not got that far (said on standard error): what
  // the thread needs of the address space is taken before the caller goes
  // on, not later, when the caller may have used it up.
  void Start();
  // Start for a caller that can report a failure: a thread that cannot be
  // created is RESOURCE_EXHAUSTED (pthread_create's EAGAIN: memory, the
  // address space or the limit of threads used up) or INTERNAL (any other
  // error), at once, without Start's retries; the object is then as it was
  // before the call (not started; it may be started again). Fatal when
  // called on a started thread. *error (when not null) gets pthread_create's
  // error, 0 when the thread started.
  [[nodiscard]] absl::Status TryStart(int* error = nullptr);
  // Waits for a joinable, started thread to end.
  void Join();

  const std::string& name_prefix() const { return name_prefix_; }
  const ThreadOptions& options() const { return options_; }
  // The POSIX handle; valid once Start has returned.
  pthread_t handle() const { return handle_; }

 protected:
  // The thread body.
  virtual void Run() = 0;

 private:
  static void* ThreadBody(void* self);
  // Start's work; 0 or the error of pthread_create (Start retries EAGAIN,
  // TryStart does not).
  int StartThread(bool retry_eagain);

  pthread_t handle_{};
  sem_t tid_set_sem_;
  // Posted by the new thread once its records are made; Start waits for it
  // (bounded) before it posts tid_set_sem_.
  sem_t set_up_sem_;
  bool created_ = false;
  bool must_join_ = false;
  int creator_depth_ = 0;
  std::string name_prefix_;
  ThreadOptions options_;
  thread::internal::CpuSubcontainer* subcontainer_ = nullptr;
  void* creator_frames_[kMaxCreatorFrames] = {};
};

// A thread that runs a stored closure.
class ClosureThread : public Thread {
 public:
  using Closure = absl::AnyInvocable<void()>;
  ClosureThread() = default;
  ClosureThread(const ThreadOptions& options, absl::string_view name_prefix, Closure closure)
      : Thread(options, name_prefix), closure_(std::move(closure)) {}
  // REQUIRES: before Start.
  void SetClosure(Closure closure) { closure_ = std::move(closure); }

 protected:
  void Run() override;

 private:
  Closure closure_;
};

// Sets up, once, what the first start of a Thread sets up before its own
// thread: the stack-dump signal and the runtime's watcher threads (the exit
// watcher, --watch_pthread_manager; the liveness watcher,
// --watch_thread_liveness), a watcher that cannot be made stopping the
// process (base_logging::RefuseToStartWithoutThread). A program whose ends
// the exit watcher must bound calls it before it serves, whether or not it
// starts a thread of its own.
void StartRuntimeWatchers();

// Starts a detached thread that runs `closure` inside a copy of the
// caller's execution context (base/context.h) and then deletes itself.
void StartDetachedThread(absl::string_view name_prefix, absl::AnyInvocable<void()> closure);

// Appends a handler that runs, in registration order, when a thread started
// by Thread::Start ends through cancellation or pthread_exit (never on a
// normal return from Run).
void RegisterThreadExitHandler(absl::AnyInvocable<void()> handler);

namespace thread {

// True for the empty string; otherwise the first character is A-Z, a-z,
// "_" or "-", and every later one A-Z, a-z, 0-9, "_" or "-".
bool IsValidThreadNamePrefix(absl::string_view prefix);

namespace internal {

// What Start calls of the system, replaceable by tests: thread creation,
// the effective user, and the clock of the EAGAIN retry sleeps (null: the
// process sleep, SleepFor).
struct StartSeams {
  int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = ::pthread_create;
  uid_t (*effective_user)() = ::geteuid;
  util::Clock* retry_clock = nullptr;
};
// Installs `seams` for the life of the scope. Tests only; not thread-safe
// against concurrent Starts.
class ScopedStartSeamsForTesting {
 public:
  explicit ScopedStartSeamsForTesting(const StartSeams& seams);
  ~ScopedStartSeamsForTesting();
  ScopedStartSeamsForTesting(const ScopedStartSeamsForTesting&) = delete;
  ScopedStartSeamsForTesting& operator=(const ScopedStartSeamsForTesting&) = delete;

 private:
  StartSeams saved_;
};

// Bytes of the static thread-local block that every stack also holds (0
// when the system library does not report it).
size_t StaticTlsSize();

// How long the start of a thread waits for the new thread to make its
// records (Thread::Start; the runtime's raw helper threads likewise).
inline constexpr absl::Duration kThreadSetUpWait = absl::Seconds(10);

// Waits until `sem` is posted, at most `wait` by the monotonic clock (a step
// of the wall clock neither cuts nor stretches it). Returns whether it was
// posted.
bool WaitForPost(sem_t* sem, absl::Duration wait);

}  // namespace internal
}  // namespace thread

#endif  // THREAD_THREAD_H_
