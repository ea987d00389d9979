// The CPU-profiling timer's owner.
//
// ProfileHandler decides once per process, at its first use, which signal
// and timer profiling uses and how often it fires, claims that signal for
// the "profiling" signal-handler group (base/signal-handler.h) and arms
// timers as threads register. Start-up registers the main thread and the
// thread library every thread it starts:
//
//   quorix::ProfileHandler::RegisterThread();   // start-up, main thread
//   quorix::ProfileHandlerRegisterThread();     // thread library, new thread
//
// Environment, read once:
//   CPUPROFILE_REALTIME          present: SIGALRM and ITIMER_REAL (wall
//                                time) instead of SIGPROF and ITIMER_PROF
//   CPUPROFILE_FREQUENCY         ticks per second, 1 to 4000 (larger values
//   (else FREQUENCY)             are limited), 100 when absent or unreadable
//   CPUPROFILE_USE_PER_THREAD_TIMERS  present (SIGPROF only): each
//                                registered thread gets its own POSIX timer
//                                on its CPU-time clock, deleted at its exit
//
// This system has no profiler that consumes the ticks: the signal's
// disposition is "ignore" and every tick is discarded by the kernel. So the
// first registered thread starts the process-wide interval timer, the second
// finds it running and, with no profiling callbacks, stops it for good; the
// per-thread timers, when on, run until their thread ends. When the group
// rules exclude "profiling", or someone else handles the signal, nothing is
// armed and the disposition is left alone.
//
// In namespace quorix: the allocator package's profiler library exports
// names like these.
//
// Thread-safety: any thread. Construction is once-only; a spin lock
// serialises the interval-timer state machine and another guards the
// per-thread timer records.
#ifndef BASE_PROFILE_HANDLER_H_
#define BASE_PROFILE_HANDLER_H_

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "absl/base/internal/spinlock.h"
#include "base/per_thread.h"

namespace quorix {

class ProfileHandler {
 public:
  // Registers the calling thread: arms its per-thread timer when those are
  // on and runs the interval-timer state machine. A second registration of
  // the same thread does nothing. Never fails; problems are logged at ERROR
  // and the thread goes on without its timer.
  static void RegisterThread();

  // The process's instance, made at first use (reading the environment);
  // never destroyed.
  static ProfileHandler* Instance();

  // How the process-wide interval timer stands.
  enum TimerScope : int32_t {
    kNotStarted = 0,     // no thread registered yet
    kStartedByFirst = 1,  // started by the first registered thread
    kProcessWide = 2,    // found running by a second thread: shared by all
    kPerThread = 3,      // found stopped by a second thread: each its own
  };

  int32_t frequency() const { return frequency_; }
  int32_t signal_number() const { return signal_number_; }
  int32_t timer_type() const { return timer_type_; }
  bool allowed() const { return allowed_; }
  bool per_thread_timers() const { return per_thread_timers_; }
  TimerScope timer_scope() const;

  ProfileHandler(const ProfileHandler&) = delete;
  ProfileHandler& operator=(const ProfileHandler&) = delete;

 private:
  ProfileHandler();

  void Register();
  void StartPerThreadTimer();
  // The thread-exit action of the per-thread slot: deletes the thread's
  // timer, if it has one.
  static void DeleteThreadTimer(void* record);

  struct itimerval timer_;        // one tick, interval and first expiry
  struct itimerval stuck_timer_;  // one tick + 130 ms (computed, unused here)
  struct itimerspec timer_spec_;
  struct itimerspec stuck_timer_spec_;
  int32_t frequency_;
  int32_t timer_type_;
  int32_t signal_number_;
  int32_t callback_count_ = 0;  // no profiler registers callbacks here
  bool allowed_ = false;
  bool per_thread_timers_ = false;
  bool reset_stuck_timers_ = false;
  double stuck_ratio_;
  int32_t timer_scope_ = kNotStarted;
  mutable absl::base_internal::SpinLock control_lock_;
  absl::base_internal::SpinLock signal_lock_;
  PerThread::Key thread_slot_{0};
};

// What the thread library calls at the start of each thread:
// ProfileHandler::RegisterThread().
void ProfileHandlerRegisterThread();

// Whether a CPU profiler has registered itself for profiling callbacks.
// Nothing in this system does, so the answer is false. The heap checker
// asks before a check.
bool ProfilingRegistrationActive();

namespace profile_handler_internal {
// The ticks per second the environment asks for: CPUPROFILE_FREQUENCY, or
// FREQUENCY when that is absent, read as "%u%c" with exactly one
// conversion; 100 when absent, unreadable or below 1 (as a signed number),
// at most 4000.
int32_t FrequencyFromEnvironment();
}  // namespace profile_handler_internal

}  // namespace quorix

#endif  // BASE_PROFILE_HANDLER_H_
