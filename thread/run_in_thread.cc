/*
 * Runs a caller's function on a chosen live thread by sending that thread the stack-dump signal
 * and having the signal handler call the function there. One shared state, made once by
 * SetUpStackDumpSignal, carries the function, argument and target. A caller fills it under the
 * spin lock, signals the target, then waits on the semaphore the handler posts until `done` is
 * set, the deadline passes or the thread is gone. The absl mutex lets one run go at a time, and
 * the fields are cleared after each run. RunInThread and TryRunInThread return false until the
 * handler is installed.
 */
#include "thread/run_in_thread.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "absl/base/config.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/errno_saver.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/synchronization/mutex.h"
#include "base/signal-handler.h"
#include "thread/live_thread.h"

#ifdef ABSL_HAVE_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace thread {
namespace {

// The state shared by the callers and the handler. The fields after `lock`
// are guarded by it; `mu` lets one run at a time.
struct RunInThreadState {
  // Posted by each handler run that finds the state, whether or not it ran the function, so the
  // waiting caller wakes and rechecks `done`.
  sem_t sem;
  absl::Mutex mu;
  // Taken by callers and inside the signal handler alike, which is why it is a spin lock and not
  // the mutex.
  absl::base_internal::SpinLock lock{absl::base_internal::SCHEDULE_KERNEL_ONLY};
  RunInThreadFunction function = nullptr;
  void* argument = nullptr;
  // The handler runs the function only on the thread whose LiveThread this is; any other thread
  // that takes the signal only posts the semaphore.
  const LiveThread* target = nullptr;
  bool done = false;
};

RunInThreadState* g_state = nullptr;  // made once, by SetUpStackDumpSignal
std::atomic<bool> g_installed{false};
// Called just after the spin lock is taken in LockedSection; set only through
// SetLockedSectionHookForTesting.
std::atomic<void (*)()> g_locked_section_hook{nullptr};

// The spin lock is absl's, which ThreadSanitizer does not see (the
// system's absl is not instrumented): its acquire and release are told
// explicitly.
void SpinLockAcquire(absl::base_internal::SpinLock* lock) {
  lock->Lock();
#ifdef ABSL_HAVE_THREAD_SANITIZER
  __tsan_acquire(lock);
#endif
}
void SpinLockRelease(absl::base_internal::SpinLock* lock) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  __tsan_release(lock);
#endif
  lock->Unlock();
}

// The caller's side of the lock: signal 30 stays blocked while it is held,
// so that a late handler on this very thread cannot spin on a lock its own
// thread holds.
class LockedSection {
 public:
  explicit LockedSection(RunInThreadState* state) : state_(state) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, kStackDumpSignal);
    // The signal is blocked before the lock is taken. In the other order, a handler could
    // interrupt this thread between the two steps and spin forever on the lock its own thread
    // holds.
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
    SpinLockAcquire(&state_->lock);
    if (void (*hook)() = g_locked_section_hook.load(std::memory_order_acquire)) hook();
  }
  ~LockedSection() {
    SpinLockRelease(&state_->lock);
    // The mask is restored only after the release, so a signal left pending on this thread runs
    // its handler against a free lock.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  LockedSection(const LockedSection&) = delete;
  LockedSection& operator=(const LockedSection&) = delete;

 private:
  RunInThreadState* const state_;
  sigset_t saved_;
};

void StackDumpSignalHandler(int /*signal*/, siginfo_t* /*info*/, void* context) {
  absl::base_internal::ErrnoSaver errno_saver;
  RunInThreadState* const state = g_state;
  const LiveThread* const self = CurrentLiveThread();
  // Returns without posting, so a caller waiting on such a thread ends only at its deadline or
  // when the thread is gone.
  if (state == nullptr || self == nullptr) return;
  SpinLockAcquire(&state->lock);
  if (state->function != nullptr && state->target == self) {
    state->function(state->argument, static_cast<const ucontext_t*>(context), self);
    state->done = true;
  }
  SpinLockRelease(&state->lock);
  // Posted after the release, so the woken caller can take the lock at once.
  sem_post(&state->sem);
}

// Sends `signal` to the thread `tid` of this process; 0 or an errno.
int SignalThread(pid_t tid, int signal) {
  if (::syscall(SYS_tgkill, ::getpid(), tid, signal) == 0) return 0;
  return errno;
}

void InstallHandler() {
  g_state = new RunInThreadState;
  if (0 != sem_init(&g_state->sem, 0, 0)) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "0 == thread::internal::OsSemaphoreInit(&sem_)",
                 strerror(errno));
  }
  static constexpr char kGroup[] = "stackdump";
  // When the group may not claim the signal, g_installed stays false and every run returns false.
  if (!CanInstallSignalHandler(kGroup, sizeof(kGroup) - 1, kStackDumpSignal)) return;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = &StackDumpSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (UseAlternateSignalStack(kStackDumpSignal)) action.sa_flags |= SA_ONSTACK;
  // Every signal but these faults, termination and profiling is blocked while the handler runs, so
  // a fault inside the called function is still handled.
  sigfillset(&action.sa_mask);
  for (int failure : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGPROF, SIGTRAP}) {
    sigdelset(&action.sa_mask, failure);
  }
  if (sigaction(kStackDumpSignal, &action, nullptr) != 0) {
    ABSL_RAW_LOG(ERROR, "sigaction for the stack-dump signal: %s", strerror(errno));
    return;
  }
  g_installed.store(true, std::memory_order_release);
}

pthread_once_t g_once = PTHREAD_ONCE_INIT;

// The run itself, with `mu` held.
bool RunLocked(RunInThreadState* state, const LiveThread* target, RunInThreadFunction function,
               void* argument, int timeout_ms) {
  {
    LockedSection section(state);
    state->function = function;
    state->argument = argument;
    state->target = target;
    state->done = false;
  }
  const pid_t tid = target->thread_id();
  // The second call, with signal 0, only checks that the thread still exists.
  if (SignalThread(tid, kStackDumpSignal) == 0 && SignalThread(tid, 0) == 0) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    // For example, a timeout_ms of 2500 with tv_nsec at 700,000,000 adds 2 s and 500,000,000 ns.
    // That gives 1,200,000,000 ns, which carries to 200,000,000 ns and one more second.
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_nsec -= 1000000000L;
      ++deadline.tv_sec;
    }
    while (true) {
      {
        LockedSection section(state);
        // `done` is checked before each wait, since the post that woke the caller may have come
        // from another thread's handler.
        if (state->done) break;
      }
      if (sem_timedwait(&state->sem, &deadline) != 0) {
        if (errno == ETIMEDOUT) break;
        if (errno != EINTR) break;
      }
      // Stops waiting once the target thread no longer exists.
      if (SignalThread(tid, 0) != 0) break;
    }
  }
  // Read and cleared under the lock, so a handler that runs after this sees no function and does
  // nothing.
  LockedSection section(state);
  const bool done = state->done;
  state->function = nullptr;
  state->argument = nullptr;
  state->target = nullptr;
  return done;
}

}  // namespace

bool SetUpStackDumpSignal() {
  pthread_once(&g_once, &InstallHandler);
  return StackDumpSignalInstalled();
}

bool StackDumpSignalInstalled() { return g_installed.load(std::memory_order_acquire); }

bool RunInThread(const LiveThread* target, RunInThreadFunction function, void* argument,
                 int timeout_ms) {
  if (!StackDumpSignalInstalled()) return false;
  absl::MutexLock hold(&g_state->mu);
  return RunLocked(g_state, target, function, argument, timeout_ms);
}

bool TryRunInThread(const LiveThread* target, RunInThreadFunction function, void* argument,
                    int timeout_ms) {
  if (!StackDumpSignalInstalled()) return false;
  // Gives up at once, returning false, when another run holds the mutex.
  if (!g_state->mu.TryLock()) return false;
  const bool done = RunLocked(g_state, target, function, argument, timeout_ms);
  g_state->mu.Unlock();
  return done;
}

int RunOnMatchingThreads(bool (*filter)(const LiveThread& thread, void* argument),
                         void* filter_argument, RunInThreadFunction function, void* argument,
                         int timeout_ms) {
  int failures = 0;
  ForEachLiveThread([&](const LiveThread& thread) {
    // A null filter takes every live thread, and each thread whose run returns false adds one to
    // the count returned.
    if (filter != nullptr && !filter(thread, filter_argument)) return;
    if (!RunInThread(&thread, function, argument, timeout_ms)) ++failures;
  });
  return failures;
}

namespace internal {
void SetLockedSectionHookForTesting(void (*hook)()) {
  g_locked_section_hook.store(hook, std::memory_order_release);
}
}  // namespace internal

}  // namespace thread
