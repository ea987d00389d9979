#include "base/deadline_worker.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/scheduling/kernel_timeout.h"

namespace base_logging {
namespace {

constexpr int64_t kForever = INT64_MAX;

// Choice: 1 s, the grace a worker that was not scheduled in time has to
// take a job (see Run): far more than a busy machine keeps a runnable
// thread waiting, and it holds its caller only when the machine, not the
// file, is what is slow.
constexpr int64_t kTakeGraceNanos = int64_t{1000} * 1000 * 1000;

uint32_t* Word(std::atomic<uint32_t>* state) { return reinterpret_cast<uint32_t*>(state); }

}  // namespace

int DeadlineWorker::WriteAll(const Arguments& arguments, const char* bytes,
                             size_t length) noexcept {
  const int fd = static_cast<int>(arguments.words[0]);
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor another process made non-blocking (it shares the open
      // file): waited for as a blocking write waits, so that a line is never
      // left half written while the rest could still go out.
      pollfd descriptor = {fd, POLLOUT, 0};
      if (::poll(&descriptor, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

bool DeadlineWorker::running() const noexcept {
  const pid_t owner = owner_.load(std::memory_order_acquire);
  return owner != 0 && owner == static_cast<pid_t>(::syscall(SYS_getpid));
}

bool DeadlineWorker::OnWorkerThread() const noexcept {
  return running() &&
         thread_id_.load(std::memory_order_acquire) == static_cast<uint64_t>(::pthread_self());
}

bool DeadlineWorker::Start() noexcept {
  if (running()) return true;
  // One maker at a time; the others see the outcome at their next call.
  if (starting_.exchange(true, std::memory_order_acq_rel)) {
    errno = EAGAIN;
    return false;
  }
  // In a child made by fork() the parent's slot may be in any state: the
  // child's own thread begins with an empty one.
  state_.store(kIdle, std::memory_order_relaxed);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  // The new thread inherits the mask: no signal meant for the process (or
  // a reader of standard error's SIGPIPE) lands in it.
  const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &before) == 0;
  pthread_attr_t attributes;
  pthread_t thread;
  int error = ::pthread_attr_init(&attributes);
  if (error == 0) {
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Choice: 256 KiB: a job is a loop of system calls, or a log file's
    // line (its beginning formats a few short strings); the sanitizers'
    // frames are larger than a plain build's.
    ::pthread_attr_setstacksize(&attributes, size_t{256} << 10);
    error = ::pthread_create(&thread, &attributes, &DeadlineWorker::ThreadMain, this);
    ::pthread_attr_destroy(&attributes);
  }
  if (masked) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error == 0) {
    thread_id_.store(static_cast<uint64_t>(thread), std::memory_order_release);
    owner_.store(static_cast<pid_t>(::syscall(SYS_getpid)), std::memory_order_release);
  }
  starting_.store(false, std::memory_order_release);
  if (error != 0) errno = error;
  return error == 0;
}

void* DeadlineWorker::ThreadMain(void* self) noexcept {
  auto* const worker = static_cast<DeadlineWorker*>(self);
  ::pthread_setname_np(::pthread_self(), worker->thread_name_);
  worker->Loop();
  return nullptr;
}

void DeadlineWorker::WakeAll() noexcept {
  ::syscall(SYS_futex, Word(&state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool DeadlineWorker::WaitWhile(uint32_t seen, int64_t deadline) noexcept {
  timespec until;
  const timespec* timeout = nullptr;
  if (deadline != kForever) {
    if (base::scheduling::SteadyClockNanos() >= deadline) return false;
    until.tv_sec = static_cast<time_t>(deadline / 1000000000);
    until.tv_nsec = static_cast<long>(deadline % 1000000000);
    timeout = &until;
  }
  // An absolute time on CLOCK_MONOTONIC (FUTEX_WAIT_BITSET without
  // FUTEX_CLOCK_REALTIME): a step of the wall clock moves nothing.
  const int saved_errno = errno;
  ::syscall(SYS_futex, Word(&state_), FUTEX_WAIT_BITSET_PRIVATE, seen, timeout, nullptr,
            FUTEX_BITSET_MATCH_ANY);
  errno = saved_errno;
  return true;
}

void DeadlineWorker::Loop() noexcept {
  for (;;) {
    uint32_t state = state_.load(std::memory_order_acquire);
    // It runs: a caller that gave up on it for not taking a job in time
    // (unresponsive_, stored before that caller withdrew the job) is
    // answered, after that caller's store, by this one.
    unresponsive_.store(false, std::memory_order_relaxed);
    if (state == kPosted &&
        state_.compare_exchange_strong(state, kRunning, std::memory_order_acq_rel)) {
      const int result = job_(arguments_, buffer_, length_);
      result_ = result;
      uint32_t running = kRunning;
      if (!state_.compare_exchange_strong(running, kDone, std::memory_order_acq_rel)) {
        // Its caller gave up: the job's own account, then the slot is free
        // for the next one.
        if (arguments_.late_end != nullptr) arguments_.late_end(arguments_, result);
        state_.store(kIdle, std::memory_order_release);
      }
      WakeAll();
      continue;
    }
    WaitWhile(state, kForever);
  }
}

DeadlineWorker::Outcome DeadlineWorker::Run(Job job, const Arguments& arguments, const char* bytes,
                                            size_t length, const char* tail, size_t tail_length,
                                            int64_t deadline, int* result,
                                            Overran overran) noexcept {
  if (!running() || OnWorkerThread() || length > buffer_bytes_ ||
      tail_length > buffer_bytes_ - length) {
    return Outcome::kNoWorker;
  }
  // A worker that did not take the last job even in its grace (its thread
  // is not running: stopped, or starved) turns callers away at once until
  // it runs again, as one held in a job that overran does.
  if (overran == Overran::kTurnAway && unresponsive_.load(std::memory_order_relaxed)) {
    return Outcome::kNotRun;
  }
  // The slot, once the caller before is done with it.
  for (;;) {
    uint32_t state = state_.load(std::memory_order_acquire);
    if (state == kAbandoned && overran == Overran::kTurnAway) return Outcome::kNotRun;
    if (state == kIdle &&
        state_.compare_exchange_strong(state, kClaimed, std::memory_order_acq_rel)) {
      break;
    }
    if (!WaitWhile(state, deadline)) return Outcome::kNotRun;
  }
  job_ = job;
  arguments_ = arguments;
  length_ = length + tail_length;
  if (length > 0) std::memcpy(buffer_, bytes, length);
  if (tail_length > 0) std::memcpy(buffer_ + length, tail, tail_length);
  const int64_t posted_at = base::scheduling::SteadyClockNanos();
  state_.store(kPosted, std::memory_order_release);
  WakeAll();
  // (Not for a caller whose deadline had passed already.)
  bool late_take_allowed = posted_at < deadline;
  bool grace_spent = false;
  for (;;) {
    uint32_t state = state_.load(std::memory_order_acquire);
    if (state == kDone) {
      *result = result_;
      state_.store(kIdle, std::memory_order_release);
      WakeAll();
      return Outcome::kDone;
    }
    if (WaitWhile(state, deadline)) continue;
    // The deadline came with the job not taken yet: the worker is idle but
    // was not given a processor in time (a busy machine), not held by what
    // it writes. It gets kTakeGrace more to take the job, and the job, once
    // taken, the caller's bound again.
    if (late_take_allowed && state_.load(std::memory_order_acquire) == kPosted) {
      late_take_allowed = false;
      const int64_t grace_end = base::scheduling::SteadyClockNanos() + kTakeGraceNanos;
      while (state_.load(std::memory_order_acquire) == kPosted &&
             WaitWhile(kPosted, grace_end)) {
      }
      if (state_.load(std::memory_order_acquire) != kPosted) {
        deadline = base::scheduling::SteadyClockNanos() + (deadline - posted_at);
        continue;
      }
      grace_spent = true;
    }
    // A job not taken yet is withdrawn; one running is left to the worker.
    // One not taken even in its grace marks the worker unresponsive first
    // (the worker's next turn of its loop clears it).
    if (grace_spent) unresponsive_.store(true, std::memory_order_relaxed);
    uint32_t posted = kPosted;
    if (state_.compare_exchange_strong(posted, kIdle, std::memory_order_acq_rel)) {
      WakeAll();
      return Outcome::kNotRun;
    }
    if (grace_spent) unresponsive_.store(false, std::memory_order_relaxed);
    uint32_t running = kRunning;
    overran_late_end_.store(arguments.late_end, std::memory_order_relaxed);
    if (state_.compare_exchange_strong(running, kAbandoned, std::memory_order_acq_rel)) {
      return Outcome::kOverran;
    }
    // It ended meanwhile (kDone): collected above.
  }
}

bool DeadlineWorker::WaitOutOverrun(int64_t deadline, LateEnd* late_end) noexcept {
  if (!running()) return true;
  for (;;) {
    const uint32_t state = state_.load(std::memory_order_acquire);
    if (state != kAbandoned) return true;
    if (!WaitWhile(state, deadline)) break;
  }
  const LateEnd overran = overran_late_end_.load(std::memory_order_relaxed);
  // Still the same job only while the slot is still kAbandoned.
  if (state_.load(std::memory_order_acquire) != kAbandoned) return true;
  if (late_end != nullptr) *late_end = overran;
  return false;
}

DeadlineWorker::Outcome DeadlineWorker::WriteBefore(int fd, const char* bytes, size_t length,
                                                    int64_t deadline, int* error,
                                                    Overran overran) noexcept {
  Arguments arguments;
  arguments.words[0] = fd;
  *error = 0;
  while (length > 0) {
    const size_t piece = length < buffer_bytes_ ? length : buffer_bytes_;
    const Outcome outcome =
        Run(&WriteAll, arguments, bytes, piece, nullptr, 0, deadline, error, overran);
    if (outcome != Outcome::kDone || *error != 0) return outcome;
    bytes += piece;
    length -= piece;
  }
  return Outcome::kDone;
}

}  // namespace base_logging
