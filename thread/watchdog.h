// Watchers that guard the process against hangs, and watchdogs.
//
// The exit-timeout watcher ends a process whose exit() does not finish in
// time: --exit_timeout_seconds after the exit began it writes
// "exit() hanging: killing process with SIGTRAP" to standard error and
// sends SIGTRAP to the process (with the failure handler installed, a crash
// report follows); 15 s later "exit() hanging: exiting process with
// _exit()" and _exit(2); a backstop thread calls _exit(2) 5 s after that
// should the watcher itself be stuck.
//
// The thread-liveness watcher ticks every registered thread's
// synchronization identity once a second (so that the mutex library can
// mark long waiters idle) and checks the registered watchdogs on its first
// pass and every third one after.
//
// A Watchdog stands for one thread that promises to call Alive() within a
// timeout. One that stays silent for its timeout plus 4 s is reported with
// its thread's stacks and handed to its expiry handler, or, without one,
// ends the process with a FATAL message (also recorded as the crash
// reason).
//
//   Watchdog dog("poller", absl::Seconds(30), /*handler=*/nullptr);
//   thread::internal::RegisterWatchdog(&dog);
//   while (...) { Poll(); dog.Alive(); }
//   thread::internal::UnregisterWatchdog(&dog);
//
// Both watchers are plain detached POSIX threads with small stacks, started
// by the first Thread::Start, each when its flag is true.
//
// While a checker handles an expiry it holds a shared reference to the
// watchdog's expiry state, so a watchdog may be destroyed while its handler
// runs: from the handler itself, destruction returns at once and the
// checker no longer touches the watchdog; from any other thread it waits
// until the handler has returned (so a handler must not wait for the
// watchdog's destruction on another thread). A watchdog destroyed after the
// check found it expired but before its handler was called (by the handler
// of another watchdog of the same pass, or by its owner) is skipped: its
// handler is not called.
//
// Thread-safety: Alive may be called from any thread at any time; the
// registry functions and CheckWatchdogs from any thread. Handlers run
// outside the registry's mutex.
#ifndef THREAD_WATCHDOG_H_
#define THREAD_WATCHDOG_H_

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"

DECLARE_V1_FLAG(int32, exit_timeout_seconds);
DECLARE_V1_FLAG(bool, watch_pthread_manager);
DECLARE_V1_FLAG(bool, watch_thread_liveness);

namespace thread {

class Watchdog {
 public:
  // Called by the checker, outside its mutex, when the watchdog expired.
  class ExpiryHandler {
   public:
    virtual ~ExpiryHandler() = default;
    virtual void Expired(Watchdog* watchdog) = 0;
  };

  // Watches the calling thread; alive as of now. `handler` (not owned; null:
  // expiry is fatal) must outlive the watchdog.
  Watchdog(absl::string_view name, absl::Duration timeout, ExpiryHandler* handler);
  // Unregisters the watchdog when it is registered; waits for a handler of
  // its expiry that runs on another thread (see above).
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The watched thread is alive now.
  void Alive();
  // Sets the time of the latest Alive (nanoseconds since the epoch).
  void set_last_alive_ns(int64_t ns) { last_alive_ns_.store(ns, std::memory_order_relaxed); }
  int64_t last_alive_ns() const { return last_alive_ns_.load(std::memory_order_relaxed); }
  // A disabled watchdog is never checked.
  void set_disabled(bool disabled) { disabled_.store(disabled, std::memory_order_relaxed); }

  const std::string& name() const { return name_; }
  pid_t tid() const { return tid_; }
  // The expiry lines accumulated so far.
  const std::string& message() const { return message_; }

 private:
  friend struct WatchdogChecker;

  // What a watchdog shares with the checker handling its expiry; the
  // checker's reference keeps it alive until the handling is over.
  struct ExpiryState {
    absl::Mutex mu;
    // Null once the watchdog is being destroyed.
    Watchdog* watchdog ABSL_GUARDED_BY(mu) = nullptr;
    // The tid of the checker whose handler runs, 0 when none.
    int32_t handler_tid ABSL_GUARDED_BY(mu) = 0;
  };

  // Written by the watched thread and by the checker after a handler.
  std::atomic<int64_t> last_alive_ns_;
  std::atomic<bool> disabled_{false};
  const pid_t tid_;
  const pthread_t pthread_id_;
  ExpiryHandler* const handler_;
  // Made with the watchdog; copied by the checker while it handles an
  // expiry.
  const std::shared_ptr<ExpiryState> expiry_state_;
  int32_t handling_tid_ = 0;  // guarded by the registry's mutex
  int32_t generation_ = 0;    // guarded by the registry's mutex
  const std::string name_;
  const int64_t timeout_ns_;
  std::string message_;
};

// One pass over the registered watchdogs (the liveness watcher's check).
void CheckWatchdogs();

// What the exit watcher compares around its sleeps: the task-migration
// count. Migrations are not supported here: always 0.
int64_t TaskMigrationCount();

namespace internal {

// The registry of watchdogs. Unregistering a watchdog that is not
// registered does nothing.
void RegisterWatchdog(Watchdog* watchdog);
void UnregisterWatchdog(Watchdog* watchdog);

// Tests only: the checker's clock, nanoseconds since the epoch (null: the
// real one).
void SetWatchdogClockForTesting(int64_t (*now_ns)());

// Start the watchers (Thread::Start calls them once, per their flags).
void StartExitTimeoutWatcher();
void StartThreadLivenessWatcher();

// Starts `routine`, the thread `name`, on a detached POSIX thread with a
// small stack (28,672 bytes plus the static thread-local block). A thread
// that cannot be made ends the process with a quiet fatal message (exit
// status 1) naming the thread and the reason.
void StartHelperThread(void* (*routine)(void*), const char* name);

}  // namespace internal
}  // namespace thread

#endif  // THREAD_WATCHDOG_H_
