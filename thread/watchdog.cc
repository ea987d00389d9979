#include "thread/watchdog.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/debugging/stacktrace.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/build_info.h"
#include "base/context.h"
#include "base/examine_stack.h"
#include "base/logger.h"
#include "base/logging.h"
#include "base/signal-handler.h"
#include "base/sleep.h"
#include "base/sysinfo.h"
#include "thread/live_thread.h"
#include "thread/run_in_thread.h"
#include "thread/thread.h"
#include "thread/thread_dump.h"
#include "thread/thread_marks.h"

namespace {

// Fixed before the flags are parsed: the environment's override, else a
// longer time under the cluster manager (whose tasks flush more at exit).
int32_t DefaultExitTimeoutSeconds() {
  const int32_t fallback = getenv("ZALT_TASK_HANDLE") != nullptr ? 180 : 30;
  return Int32FromEnv("QUORIX_EXIT_TIMEOUT_SECONDS", fallback);
}

}  // namespace

DEFINE_V1_FLAG(int32, exit_timeout_seconds, DefaultExitTimeoutSeconds(),
               "Send a `SIGTRAP` to the main thread if `exit()` takes longer than this duration "
               "in seconds.");
DEFINE_V1_FLAG(bool, watch_pthread_manager, true, "Run exit() deadlock watcher thread");
DEFINE_V1_FLAG(bool, watch_thread_liveness, true,
               "Enable watchdogs; this flag may be renamed in the future to more accurately "
               "describe what it does, the current name was kept for historical reasons (when it "
               "controlled both watchdogs and the thread liveness watcher, which has been "
               "deleted).");

// The allocator's idle marks, when the program runs on an allocator that
// has them.
extern "C" void MallocExtension_MarkThreadIdle() __attribute__((weak));
extern "C" void MallocExtension_MarkThreadBusy() __attribute__((weak));

namespace thread {
namespace {

constexpr size_t kHelperStackSize = 28672;
constexpr size_t kLeastStackSize = 16384;
constexpr int64_t kGraceNs = int64_t{4} * 1000 * 1000 * 1000;

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void MarkIdle() {
  if (MallocExtension_MarkThreadIdle != nullptr) MallocExtension_MarkThreadIdle();
}
void MarkBusy() {
  if (MallocExtension_MarkThreadBusy != nullptr) MallocExtension_MarkThreadBusy();
}

// Sleeps `seconds` whole seconds.
void SleepSeconds(int64_t seconds) {
  if (seconds > 0) ::SleepFor(absl::Seconds(seconds));
}

std::atomic<int64_t (*)()> g_clock_for_testing{nullptr};

int64_t NowNs() {
  if (int64_t (*clock)() = g_clock_for_testing.load(std::memory_order_acquire)) return clock();
  return absl::GetCurrentTimeNanos();
}

// ---------------------------------------------------------------------------
// The exit-timeout watcher.

struct BackstopArgs {
  int64_t seconds;
};

void* BackstopMain(void* argument) {
  const int64_t seconds = static_cast<BackstopArgs*>(argument)->seconds;
  const int64_t migrations = TaskMigrationCount();
  SleepSeconds(seconds);
  if (TaskMigrationCount() != migrations) SleepSeconds(15);
  _exit(2);
}

void* ExitTimeoutWatcherMain(void* /*unused*/) {
  MarkIdle();
  {
    ScopedWaitingForWork waiting;
    while (!IsProcessExiting()) ::SleepFor(absl::Seconds(1));
  }
  MarkBusy();
  const int64_t scale = BuildTimeoutScaleFlag() ? 5 : 1;
  const int64_t timeout = static_cast<int64_t>(FLAGS_exit_timeout_seconds) * scale;

  // The backstop: should this thread itself get stuck.
  static BackstopArgs backstop{timeout + 15 * scale + 5};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 ||
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    _exit(2);
  }
  // The backstop starts with every signal blocked: it only sleeps, and the
  // SIGTRAP below, sent to the whole process, must run the failure handler
  // on a thread of the runtime, not on this small unregistered one.
  sigset_t all_signals;
  sigset_t previous_mask;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
  pthread_t backstop_thread;
  const int error = pthread_create(&backstop_thread, &attr, &BackstopMain, &backstop);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (error != 0) {
    // No thread to spare (a process-count limit, say): the process is
    // exiting, perhaps writing a crash report, and must not be cut short
    // in silence for want of a backstop. This watcher goes on alone. The
    // notice, as the watcher's others below, is written only when standard
    // error takes it at once: a plain write would leave the watcher in a
    // pipe nobody reads, with no backstop either.
    char line[160];
    const int length = absl::SNPrintF(
        line, sizeof(line), "exit() watcher: cannot start its backstop thread (%s); going on "
        "without it\n", strerror(error));
    if (length > 0) WriteToStderrWithin(absl::string_view(line, static_cast<size_t>(length)), 0);
  }
  pthread_attr_destroy(&attr);

  const int64_t migrations = TaskMigrationCount();
  SleepSeconds(timeout);
  // Its notices are written only when standard error takes them at once: a
  // reader of standard error that has stopped must not keep the watcher
  // from ending the process.
  if (TaskMigrationCount() != migrations) {
    WriteToStderrWithin("exit() hanging: SIGTRAP delayed due to task migration\n", 0);
    SleepSeconds(15);
  }
  WriteToStderrWithin("exit() hanging: killing process with SIGTRAP\n", 0);
  // Not to this thread: the failure handler would run on its small helper
  // stack. With SIGTRAP blocked here the kernel gives it to another thread.
  sigset_t trap;
  sigemptyset(&trap);
  sigaddset(&trap, SIGTRAP);
  pthread_sigmask(SIG_BLOCK, &trap, nullptr);
  kill(getpid(), SIGTRAP);
  SleepSeconds(15 * scale);
  WriteToStderrWithin("exit() hanging: exiting process with _exit()\n", 0);
  _exit(2);
}

// ---------------------------------------------------------------------------
// The thread-liveness watcher.

void* ThreadLivenessWatcherMain(void* /*unused*/) {
  MarkIdle();
  for (int64_t pass = 0;; ++pass) {
    {
      ScopedWaitingForWork waiting;
      ::SleepFor(absl::Seconds(1));
    }
    ForEachLiveThread([](const LiveThread& thread) {
      absl::synchronization_internal::PerThreadSem::Tick(thread.identity());
    });
    if (pass % 3 == 0) CheckWatchdogs();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The expiry of a watchdog without a handler.

struct UserStack {
  void* frames[32];
  int depth = 0;
};

void CaptureUserStack(void* argument, const ucontext_t* context, const LiveThread* /*self*/) {
  auto* const stack = static_cast<UserStack*>(argument);
  stack->depth = absl::GetStackTraceWithContext(stack->frames, 32, 0, context, nullptr);
}

// Writes the kernel and user stacks of the watched thread to standard error.
void DumpWatchedThread(pid_t tid) {
  char kernel_stack[1024];
  const int kernel_length = ReadProcFileToBuffer("/proc/%d/stack", static_cast<int>(tid),
                                                 kernel_stack, sizeof(kernel_stack));
  ABSL_RAW_LOG(ERROR, "Stack trace of thread %d:", static_cast<int>(tid));
  UserStack stack;
  bool found = false;
  bool captured = false;
  ForEachLiveThread([&](const LiveThread& thread) {
    if (found || thread.thread_id() != tid) return;
    found = true;
    captured = RunInThread(&thread, &CaptureUserStack, &stack, 10000);
  });
  if (captured) DumpStackFrames(nullptr, stack.frames, stack.depth, WriteToStderr, nullptr);
  if (found) {
    ABSL_RAW_LOG(ERROR, "Stack dump of thread %d done.", static_cast<int>(tid));
  } else {
    ABSL_RAW_LOG(ERROR, "Thread %d not found.", static_cast<int>(tid));
  }
  if (!captured) WriteToStderr("Unable to extract user stack.\n", nullptr);
  if (kernel_length >= 0) {
    WriteToStderr("Kernel stack is:\n", nullptr);
    WriteToStderr(kernel_stack, nullptr);
  } else {
    WriteToStderr("Kernel stack unavailable.\n", nullptr);
  }
}

// Runs on the stuck thread: its stack and message become the crash reason.
void RecordStuckThreadReason(void* argument, const ucontext_t* /*context*/,
                             const LiveThread* /*self*/) {
  const auto* const watchdog = static_cast<const Watchdog*>(argument);
  char tracing[128] = "";
  const base::Context* const context = base::Context::CurrentOrNull();
  if (context != nullptr && (context->trace_context().global_id != 0 ||
                             context->trace_context().rpc_id != 0)) {
    snprintf(tracing, sizeof(tracing), "global_id = 0x%016lx, rpc_id = 0x%016lx",
             static_cast<unsigned long>(context->trace_context().global_id),
             static_cast<unsigned long>(context->trace_context().rpc_id));
    ABSL_RAW_LOG(INFO, "stuck thread TraceContext: %s", tracing);
  }
  base_logging::RecordCrashReason(__FILE__, __LINE__, watchdog->message(), tracing, 0);
}

}  // namespace

// The registry of watchdogs and the expiry checks.
struct WatchdogChecker {
  static inline absl::Mutex mu{absl::kConstInit};
  static inline std::vector<Watchdog*>* registry ABSL_GUARDED_BY(mu) = nullptr;
  static inline int64_t cached_time_ns ABSL_GUARDED_BY(mu) = 0;
  static inline bool check_in_progress ABSL_GUARDED_BY(mu) = false;
  static inline int32_t next_generation ABSL_GUARDED_BY(mu) = 0;

  // One expiry being handled: the watchdog, its generation when the check
  // took it, its handler and the reference to its expiry state.
  struct Handled {
    Watchdog* watchdog;
    int32_t generation;
    Watchdog::ExpiryHandler* handler;
    std::shared_ptr<Watchdog::ExpiryState> reference;
  };

  [[noreturn]] static void ExpireFatally(Watchdog* watchdog, int64_t now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const int64_t last_alive = watchdog->last_alive_ns();
    const time_t last_alive_seconds = static_cast<time_t>(last_alive / 1000000000);
    struct tm local = {};
    localtime_r(&last_alive_seconds, &local);
    char text[456];
    snprintf(text, sizeof(text),
             "Watchdog: %s (pthread id: %x, tid: %u) expired; "
             "Thread id %d last called Alive() %ds ago (%02d:%02d:%02d); timeout is %ds; "
             "cached_time_diff=%dms\n",
             watchdog->name_.c_str(), static_cast<unsigned>(watchdog->pthread_id_),
             static_cast<unsigned>(watchdog->tid_), static_cast<int>(watchdog->tid_),
             static_cast<int>((now - last_alive) / 1000000000), local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<int>(watchdog->timeout_ns_ / 1000000000),
             static_cast<int>((NowNs() - now) / 1000000));
    ABSL_RAW_LOG(ERROR, "%s", text);
    DumpWatchedThread(watchdog->tid_);
    watchdog->message_ += text;
    bool recorded = false;
    ForEachLiveThread([&](const LiveThread& thread) {
      if (recorded || !pthread_equal(thread.handle(), watchdog->pthread_id_)) return;
      recorded = RunInThread(&thread, &RecordStuckThreadReason, watchdog, 5000);
    });
    if (!recorded) ABSL_RAW_LOG(ERROR, "Encountered %d failures while iterating over threads.", 1);
    LOG(FATAL) << text;
    abort();  // not reached
  }

  static void Register(Watchdog* watchdog) {
    absl::MutexLock lock(&mu);
    if (registry == nullptr) registry = new std::vector<Watchdog*>;
    watchdog->generation_ = ++next_generation;
    watchdog->handling_tid_ = 0;
    registry->push_back(watchdog);
  }

  static void Check() {
    std::vector<Handled> handled;
    int64_t now;
    {
      absl::MutexLock lock(&mu);
      if (registry == nullptr) return;
      check_in_progress = true;
      now = cached_time_ns != 0 ? cached_time_ns : NowNs();
      for (Watchdog* watchdog : *registry) {
        if (watchdog->disabled_.load(std::memory_order_relaxed)) continue;
        const bool expired = watchdog->last_alive_ns() + watchdog->timeout_ns_ + kGraceNs < now;
        if (!expired || watchdog->handling_tid_ != 0) continue;
        if (watchdog->handler_ == nullptr) ExpireFatally(watchdog, now);
        watchdog->handling_tid_ = static_cast<int32_t>(CurrentTid());
        handled.push_back(
            {watchdog, watchdog->generation_, watchdog->handler_, watchdog->expiry_state_});
      }
      cached_time_ns = NowNs();
      check_in_progress = false;
      now = cached_time_ns;
    }
    if (handled.empty()) return;
    const int32_t self = static_cast<int32_t>(CurrentTid());
    for (const Handled& h : handled) {
      {
        // A handler that ran before this one, or the watchdog's owner on
        // another thread, may have destroyed the watchdog since the pass
        // took it: only its expiry state, which the reference keeps, says
        // whether it is still there. From here until the handler returns a
        // destruction on another thread waits.
        // Choice: a watchdog is marked as handled only while its own handler
        // runs, not for the whole pass, so destroying a later watchdog of
        // the pass (from a handler's helper thread, say) never waits for the
        // handlers before it; destroyed before its turn, it is skipped.
        absl::MutexLock state_lock(&h.reference->mu);
        if (h.reference->watchdog == nullptr) continue;
        h.reference->handler_tid = self;
      }
      h.handler->Expired(h.watchdog);
      // The handler may have destroyed its own watchdog.
      absl::MutexLock state_lock(&h.reference->mu);
      if (h.reference->watchdog != nullptr) h.reference->watchdog->set_last_alive_ns(now);
      h.reference->handler_tid = 0;
    }
    {
      // A watchdog found registered is alive; the same address with another
      // generation is a new watchdog.
      absl::MutexLock lock(&mu);
      for (const Handled& h : handled) {
        if (std::find(registry->begin(), registry->end(), h.watchdog) != registry->end() &&
            h.watchdog->generation_ == h.generation) {
          h.watchdog->handling_tid_ = 0;
        }
      }
    }
    // The references drop with `handled`.
  }
};

Watchdog::Watchdog(absl::string_view name, absl::Duration timeout, ExpiryHandler* handler)
    : last_alive_ns_(NowNs()),
      tid_(CurrentTid()),
      pthread_id_(pthread_self()),
      handler_(handler),
      expiry_state_(std::make_shared<ExpiryState>()),
      name_(name),
      timeout_ns_(absl::ToInt64Nanoseconds(timeout)) {
  absl::MutexLock lock(&expiry_state_->mu);
  expiry_state_->watchdog = this;
}

Watchdog::~Watchdog() {
  internal::UnregisterWatchdog(this);
  ExpiryState* const state = expiry_state_.get();
  absl::MutexLock lock(&state->mu);
  // A handler on another thread may still use the watchdog: wait for it to
  // return. On the handler's own thread it has not returned yet; the checker
  // then finds the watchdog gone.
  const int32_t self = static_cast<int32_t>(CurrentTid());
  const auto handler_done = [state, self]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state->mu) {
    return state->handler_tid == 0 || state->handler_tid == self;
  };
  state->mu.Await(absl::Condition(&handler_done));
  state->watchdog = nullptr;
}

void Watchdog::Alive() { set_last_alive_ns(NowNs()); }

void CheckWatchdogs() { WatchdogChecker::Check(); }

int64_t TaskMigrationCount() { return 0; }

namespace internal {

void RegisterWatchdog(Watchdog* watchdog) { WatchdogChecker::Register(watchdog); }

void UnregisterWatchdog(Watchdog* watchdog) {
  absl::MutexLock lock(&WatchdogChecker::mu);
  if (WatchdogChecker::registry == nullptr) return;
  auto& list = *WatchdogChecker::registry;
  list.erase(std::remove(list.begin(), list.end(), watchdog), list.end());
}

void SetWatchdogClockForTesting(int64_t (*now_ns)()) {
  g_clock_for_testing.store(now_ns, std::memory_order_release);
  absl::MutexLock lock(&WatchdogChecker::mu);
  WatchdogChecker::cached_time_ns = 0;
}

namespace {

// The start of a helper thread: what it runs under which name, and the
// semaphore it posts once registered. Both the starter and the helper own
// it; the last to be done with it frees it (the starter may stop waiting
// before the helper runs).
struct HelperStart {
  void* (*routine)(void*);
  const char* name;
  sem_t registered;
  std::atomic<int> owners{2};

  void Release() {
    if (owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    sem_destroy(&registered);
    delete this;
  }
};

void* HelperBody(void* argument) {
  auto* const start = static_cast<HelperStart*>(argument);
  void* (*const routine)(void*) = start->routine;
  // Choice: a helper whose record cannot be allocated watches on without
  // one (absent from the thread dumps) rather than end the process.
  try {
    RegisterCurrentThread(start->name);
  } catch (const std::bad_alloc&) {
    ABSL_RAW_LOG(ERROR, "Thread \"%s\": no memory for its live-thread record; it runs without one",
                 start->name);
  }
  sem_post(&start->registered);
  start->Release();
  return routine(nullptr);
}

}  // namespace

void StartHelperThread(void* (*routine)(void*), const char* name) {
  pthread_attr_t attr;
  CHECK(pthread_attr_init(&attr) == 0);
  int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  CHECK(err == 0) << ": pthread_attr_setdetachstate " << strerror(err);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = kHelperStackSize + StaticTlsSize();
  if (size < kLeastStackSize) size = kLeastStackSize;
  size = (size + page - 1) / page * page;
  err = pthread_attr_setstacksize(&attr, size);
  CHECK(err == 0) << ": pthread_attr_setstacksize " << strerror(err);
  // The helper registers (allocates its records) before this returns, as
  // a thread of Thread::Start does: run late, it could find the memory used
  // up by then.
  auto* const start = new HelperStart{routine, name};
  if (sem_init(&start->registered, 0, 0) != 0) {
    LOG(FATAL) << "Check failed: 0 == sem_init(&start->registered, 0, 0) " << strerror(errno);
  }
  pthread_t handle;
  err = pthread_create(&handle, &attr, &HelperBody, start);
  if (err == 0) {
    if (!WaitForPost(&start->registered, kThreadSetUpWait)) {
      ABSL_RAW_LOG(ERROR, "Thread \"%s\" has not begun within %d s of its start; going on "
                   "without waiting for it", name,
                   static_cast<int>(absl::ToInt64Seconds(kThreadSetUpWait)));
    }
  } else {
    start->Release();  // the helper's share: there is no helper
  }
  start->Release();
  if (err != 0) {
    // The runtime cannot go on without its watchers; no crash report would
    // say more than this line (nor could its threads start).
    base_logging::RefuseToStartWithoutThread(name, err);
  }
  pthread_attr_destroy(&attr);
}

void StartExitTimeoutWatcher() {
  StartHelperThread(&ExitTimeoutWatcherMain, "ExitTimeoutWatcher");
  atexit(&SetProcessExiting);
}

void StartThreadLivenessWatcher() {
  StartHelperThread(&ThreadLivenessWatcherMain, "ThreadLivenessWatcher");
}

}  // namespace internal
}  // namespace thread
