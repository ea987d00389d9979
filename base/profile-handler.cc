#include "base/profile-handler.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "base/heap-checker.h"
#include "base/internal/posix_timer.h"
#include "base/logging.h"
#include "base/signal-handler.h"

namespace quorix {

namespace {

constexpr int32_t kDefaultFrequency = 100;
constexpr int32_t kMaxFrequency = 4000;
// The extra time a stuck per-thread timer would be given.
constexpr int64_t kStuckMicroseconds = 130 * 1000;

// The calling thread's registration and per-thread timer. Trivially
// destructible, so it stays readable while the per-thread slot's exit
// action runs.
struct ThreadTimerRecord {
  bool registered;
  bool has_timer;
  std::atomic<bool> armed;
  timer_t timer_id;
};
thread_local ThreadTimerRecord t_record;

// Set once by Instance(), read by the thread-exit destructor.
std::atomic<ProfileHandler*> g_instance{nullptr};

// Whether each registered thread gets its own CPU-time timer: when the
// environment asks for them. Otherwise only an allocator experiment would
// turn them on (outside a process sandbox and a seccomp filter), and the
// allocator here reports none: the answer is false without reading
// anything more. The first registration may run on a thread with a very
// small stack, which a /proc read would overflow.
bool UsePerThreadTimers() { return getenv("CPUPROFILE_USE_PER_THREAD_TIMERS") != nullptr; }

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A registration record of a profiler: nothing in this system creates one.
struct ProfilingRegistration {
  absl::base_internal::SpinLock lock;
  void* profiler = nullptr;
};
ABSL_CONST_INIT absl::Mutex g_registration_mu(absl::kConstInit);
ProfilingRegistration* g_registration ABSL_GUARDED_BY(g_registration_mu) = nullptr;

}  // namespace

namespace profile_handler_internal {

int32_t FrequencyFromEnvironment() {
  const char* text = getenv("CPUPROFILE_FREQUENCY");
  if (text == nullptr) text = getenv("FREQUENCY");
  if (text == nullptr) return kDefaultFrequency;
  unsigned value = 0;
  char trailing;
  if (sscanf(text, "%u%c", &value, &trailing) != 1) return kDefaultFrequency;
  if (static_cast<int32_t>(value) < 1) return kDefaultFrequency;
  return value > static_cast<unsigned>(kMaxFrequency) ? kMaxFrequency
                                                        : static_cast<int32_t>(value);
}

}  // namespace profile_handler_internal

ProfileHandler::ProfileHandler() {
  absl::base_internal::SpinLockHolder hold(&control_lock_);
  // Presence only: the value is not read.
  const bool realtime = getenv("CPUPROFILE_REALTIME") != nullptr;
  timer_type_ = realtime ? ITIMER_REAL : ITIMER_PROF;
  signal_number_ = realtime ? SIGALRM : SIGPROF;
  allowed_ = CanInstallSignalHandler("profiling", 9, signal_number_);
  if (signal_number_ == SIGPROF) {
    per_thread_timers_ = UsePerThreadTimers();
    reset_stuck_timers_ =
        per_thread_timers_ && getenv("CPUPROFILE_DISABLE_AUTOMATIC_RESET_STUCK_TIMERS") == nullptr;
  }
  frequency_ = profile_handler_internal::FrequencyFromEnvironment();

  const int64_t tick_us = 1000000 / frequency_;
  const int64_t tick_ns = 1000000000LL / frequency_;
  timer_.it_interval = {static_cast<time_t>(tick_us / 1000000),
                        static_cast<suseconds_t>(tick_us % 1000000)};
  timer_.it_value = timer_.it_interval;
  const int64_t stuck_us = tick_us + kStuckMicroseconds;
  stuck_timer_.it_interval = {static_cast<time_t>(stuck_us / 1000000),
                              static_cast<suseconds_t>(stuck_us % 1000000)};
  stuck_timer_.it_value = stuck_timer_.it_interval;
  timer_spec_.it_interval = {static_cast<time_t>(tick_ns / 1000000000),
                             static_cast<long>(tick_ns % 1000000000)};
  timer_spec_.it_value = timer_spec_.it_interval;
  const int64_t stuck_ns = tick_ns + kStuckMicroseconds * 1000;
  stuck_timer_spec_.it_interval = {static_cast<time_t>(stuck_ns / 1000000000),
                                   static_cast<long>(stuck_ns % 1000000000)};
  stuck_timer_spec_.it_value = stuck_timer_spec_.it_interval;
  stuck_ratio_ = static_cast<double>(kStuckMicroseconds) / static_cast<double>(tick_us);
  (void)reset_stuck_timers_;
  (void)stuck_ratio_;

  if (allowed_) {
    // No handler consumes the ticks: the kernel discards them.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(signal_number_, &sa, nullptr) != 0) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "sigaction(signal_number_, &sa, nullptr) == 0",
                   strerror(errno));
    }
  }
}

ProfileHandler* ProfileHandler::Instance() {
  // A function-local static rather than absl::call_once: the C++ runtime's
  // guard is visible to ThreadSanitizer, the system absl's is not.
  static ProfileHandler* const instance = [] {
    ProfileHandler* const handler = IgnoreLeak(new ProfileHandler);
    g_instance.store(handler, std::memory_order_release);
    return handler;
  }();
  return instance;
}

ProfileHandler::TimerScope ProfileHandler::timer_scope() const {
  absl::base_internal::SpinLockHolder hold(&control_lock_);
  return static_cast<TimerScope>(timer_scope_);
}

void ProfileHandler::RegisterThread() { Instance()->Register(); }

void ProfileHandler::Register() {
  if (!allowed_) return;
  ThreadTimerRecord& record = t_record;
  if (record.registered) return;
  record.registered = true;

  if (per_thread_timers_) StartPerThreadTimer();

  absl::base_internal::SpinLockHolder hold(&control_lock_);
  switch (timer_scope_) {
    case kNotStarted:
      setitimer(static_cast<__itimer_which>(timer_type_), &timer_, nullptr);
      timer_scope_ = kStartedByFirst;
      break;
    case kStartedByFirst: {
      struct itimerval current_timer;
      if (getitimer(static_cast<__itimer_which>(timer_type_), &current_timer) != 0) {
        ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "0 == getitimer(timer_type_, &current_timer)",
                     strerror(errno));
      }
      if (current_timer.it_value.tv_sec != 0 || current_timer.it_value.tv_usec != 0) {
        // Interval timers are process-wide: the first thread's is running.
        timer_scope_ = kProcessWide;
        if (callback_count_ == 0) {
          struct itimerval stop;
          memset(&stop, 0, sizeof(stop));
          setitimer(static_cast<__itimer_which>(timer_type_), &stop, nullptr);
        }
      } else {
        timer_scope_ = kPerThread;
        setitimer(static_cast<__itimer_which>(timer_type_), &timer_, nullptr);
      }
      break;
    }
    case kProcessWide:
      break;
    case kPerThread:
      setitimer(static_cast<__itimer_which>(timer_type_), &timer_, nullptr);
      break;
  }
}

void ProfileHandler::StartPerThreadTimer() {
  // The timer and the slot's records belong to the thread until it ends:
  // never leaks.
  LeakCheckDisabler disabler;
  ThreadTimerRecord& record = t_record;
  if (thread_slot_.load(std::memory_order_acquire) == 0) {
    PerThread::NewKey(&thread_slot_, &ProfileHandler::DeleteThreadTimer);
  }
  PerThread::Set(thread_slot_, &record);

  struct sigevent event;
  memset(&event, 0, sizeof(event));
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGPROF;
  event._sigev_un._tid = CurrentTid();
  timer_t timer_id;
  absl::Status status = internal::CreatePosixTimer(CLOCK_THREAD_CPUTIME_ID, &event, &timer_id);
  if (!status.ok()) {
    LOG(ERROR) << status;
    return;
  }
  // A random first expiry within one tick, so that threads do not tick in
  // step.
  const int64_t tick_ns =
      int64_t{timer_spec_.it_interval.tv_sec} * 1000000000 + timer_spec_.it_interval.tv_nsec;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::minstd_rand random(static_cast<uint32_t>(now.tv_nsec) ^
                          static_cast<uint32_t>(CurrentTid()));
  const int64_t first = std::uniform_int_distribution<int64_t>(1, tick_ns)(random);
  struct itimerspec spec = timer_spec_;
  spec.it_value = {static_cast<time_t>(first / 1000000000), static_cast<long>(first % 1000000000)};
  if (internal::SetPosixTimer(timer_id, &spec, nullptr) != 0) {
    status = absl::ErrnoToStatus(errno, "Unable to start PerThreadTimer");
    if (!internal::DeletePosixTimer(timer_id).ok()) {
      LOG(ERROR) << "Unable to delete timer id (possibly invalid): "
                 << reinterpret_cast<void*>(timer_id);
    }
    LOG(ERROR) << status;
    return;
  }
  absl::base_internal::SpinLockHolder hold(&signal_lock_);
  record.has_timer = true;
  record.armed.exchange(true, std::memory_order_acq_rel);
  record.timer_id = timer_id;
}

void ProfileHandler::DeleteThreadTimer(void* value) {
  auto* record = static_cast<ThreadTimerRecord*>(value);
  ProfileHandler* const handler = g_instance.load(std::memory_order_acquire);
  bool had_timer;
  timer_t timer_id;
  {
    absl::base_internal::SpinLockHolder hold(&handler->signal_lock_);
    record->armed.exchange(false, std::memory_order_acq_rel);
    had_timer = record->has_timer;
    record->has_timer = false;
    timer_id = record->timer_id;
  }
  if (had_timer && !internal::DeletePosixTimer(timer_id).ok()) {
    LOG(ERROR) << "Unable to delete timer id (possibly invalid): "
               << reinterpret_cast<void*>(timer_id);
  }
}

void ProfileHandlerRegisterThread() { ProfileHandler::RegisterThread(); }

bool ProfilingRegistrationActive() {
  absl::MutexLock lock(&g_registration_mu);
  if (g_registration == nullptr) return false;
  absl::base_internal::SpinLockHolder hold(&g_registration->lock);
  return g_registration->profiler != nullptr;
}

}  // namespace quorix
