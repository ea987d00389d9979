// A thread that runs short jobs for callers who may not wait for them past a
// deadline: writes to a log file on a device that stopped answering (a hard
// network mount holds its writer until SIGKILL), or to standard error as a
// pipe or terminal that nobody reads.
//
// A system call cannot be given up once it has begun, so the only bound a
// caller can keep on such a write is to have another thread make it. A
// DeadlineWorker is that thread. The caller's bytes are copied into the
// worker's own buffer, with a few words of arguments, and the job runs on the
// worker's thread while the caller waits, on the steady clock, no longer
// than its deadline. A job that the deadline overtakes goes on in the
// worker, with its own copy of everything it reads; until it ends, every
// later Run fails at once: whatever held the job is not answering, and
// nothing queues behind it.
//
//   alignas(64) char buffer[4096];
//   constinit DeadlineWorker worker("StderrWriter", buffer, sizeof(buffer));
//   worker.Start();  // once, where a thread may be made
//   int written = 0;
//   switch (worker.Run(&WriteJob, {}, line.data(), line.size(), deadline, &written)) { ... }
//
// Thread-safety: Run may be called from any thread, and from a signal
// handler (it makes system calls and uses atomics only); callers are served
// one at a time, in no set order. Run allocates nothing and throws nothing;
// Start makes a thread (and so maps its stack). A child made by fork() has
// no copy of the thread: there Run reports kNoWorker.
#ifndef BASE_DEADLINE_WORKER_H_
#define BASE_DEADLINE_WORKER_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base_logging {

class DeadlineWorker {
 public:
  // What a job gets besides its bytes: copied into the worker with them, so
  // that a job the caller gave up on reads nothing of the caller's. A
  // pointer here must point to something that lives as long as the process.
  struct Arguments;
  // Runs on the worker's thread; its result goes back to the caller. Must
  // not throw.
  using Job = int (*)(const Arguments& arguments, const char* bytes, size_t length);
  // Runs on the worker's thread when a job that its caller gave up on
  // (kOverran) ends, with what the job returned, before the worker takes
  // another: the job's own account of what it did, since no caller hears
  // of it. Must not throw, nor wait for the worker.
  using LateEnd = void (*)(const Arguments& arguments, int result);
  struct Arguments {
    void* pointer = nullptr;
    int64_t words[4] = {0, 0, 0, 0};
    LateEnd late_end = nullptr;
  };

  enum class Outcome {
    // The job ran to its end; *result holds what it returned.
    kDone,
    // The job did not run: the deadline came before the worker was free,
    // or the worker is still in a job that overran.
    kNotRun,
    // The job began but had not ended by the deadline: it goes on in the
    // worker, and what it does is its own to account for.
    kOverran,
    // No thread runs jobs here (Start was not called, or it could not make
    // the thread, or this is a child made by fork()); nothing was done.
    kNoWorker,
  };

  // `thread_name` (at most 15 bytes) names the thread. `buffer` of
  // `buffer_bytes` holds the bytes of a job; both live as long as the
  // process.
  constexpr DeadlineWorker(const char* thread_name, char* buffer, size_t buffer_bytes)
      : thread_name_(thread_name), buffer_(buffer), buffer_bytes_(buffer_bytes) {}
  DeadlineWorker(const DeadlineWorker&) = delete;
  DeadlineWorker& operator=(const DeadlineWorker&) = delete;

  // Makes the worker's thread unless it runs already; returns whether it
  // runs. The thread blocks every signal. A failure (no memory or no thread
  // left) leaves the worker without a thread, and a later Start tries again;
  // errno is then the system's reason (pthread_create's error: EAGAIN for a
  // process limit, ulimit -u; EAGAIN too while another call is making it).
  bool Start() noexcept;
  // Whether the thread runs in this process.
  bool running() const noexcept;
  // The bytes a job may be given.
  size_t buffer_bytes() const noexcept { return buffer_bytes_; }

  // The job that writes its bytes whole to the descriptor
  // Arguments::words[0]: a write that a signal cuts short goes on, and one
  // that finds the descriptor non-blocking and full waits for it (poll), as
  // a blocking one would. Returns 0, or the errno of the write that failed
  // (a reader that left: EPIPE), whose rest was not written.
  static int WriteAll(const Arguments& arguments, const char* bytes, size_t length) noexcept;

  // Waits, at most until `deadline`, while the worker is still in a job
  // that overran. Returns true once it is not (or there is no worker);
  // false when it still is, with that job's LateEnd in *late_end when not
  // null (which says whose job it is).
  bool WaitOutOverrun(int64_t deadline, LateEnd* late_end = nullptr) noexcept;
  // Whether the calling thread is the worker's (whose Run would wait for
  // itself).
  bool OnWorkerThread() const noexcept;

  // What a caller does when the worker is still in a job that overran:
  // turn away at once (kNotRun), or wait for it to end, within the
  // caller's own deadline (a caller that may wait its whole bound: the
  // exit's last line).
  enum class Overran { kTurnAway, kWaitItOut };

  // Runs `job` with `arguments` and a copy of the `length` bytes at `bytes`
  // followed by the `tail_length` bytes at `tail` (REQUIRES: together at
  // most buffer_bytes(), else kNoWorker) on the worker's thread, waiting at
  // most until `deadline` (steady-clock nanoseconds, as
  // base::scheduling::SteadyClockNanos). One exception: a job posted before
  // the deadline that the idle worker has not taken by then (it was not
  // given a processor in time: a busy machine, not a held file) is waited
  // for 1 s more, and,
  // once taken, for as long again as the bound it was posted with; the
  // whole wait is at most the deadline, 1 s and the bound. A job not taken
  // even then leaves the worker marked unresponsive (its thread is stopped
  // or starved): later callers are turned away at once (kNotRun), but with
  // kWaitItOut, until its thread runs again. *result is set only for kDone.
  // On the worker's own thread: kNoWorker.
  Outcome Run(Job job, const Arguments& arguments, const char* bytes, size_t length,
              const char* tail, size_t tail_length, int64_t deadline, int* result,
              Overran overran = Overran::kTurnAway) noexcept;
  Outcome Run(Job job, const Arguments& arguments, const char* bytes, size_t length,
              int64_t deadline, int* result) noexcept {
    return Run(job, arguments, bytes, length, nullptr, 0, deadline, result);
  }

  // Writes the `length` bytes at `bytes` to the descriptor `fd`, in pieces
  // of buffer_bytes() at most, each written whole by the worker (WriteAll)
  // by `deadline`. Returns kDone when
  // every piece was done: *error is then 0, or the errno of the write that
  // failed (a reader that left: EPIPE), whose rest and what followed were
  // not written. Otherwise the outcome of the piece that was not done; the
  // pieces before it were written. For writers of a stream that is given
  // up on for good after its first write that was not done (a program's
  // standard output): a piece that overran may be finished later, and
  // nothing is to follow it. A writer whose texts must each end whole (the
  // lines of standard error) posts each one as a single job instead.
  Outcome WriteBefore(int fd, const char* bytes, size_t length, int64_t deadline, int* error,
                      Overran overran = Overran::kTurnAway) noexcept;

 private:
  // The slot's states. kIdle -> kClaimed (a caller fills it) -> kPosted ->
  // kRunning (the worker took it) -> kDone (the caller collects it) ->
  // kIdle. A caller whose deadline comes first turns kPosted back into
  // kIdle (the job never runs) or kRunning into kAbandoned (the worker
  // makes it kIdle when the job ends).
  enum State : uint32_t { kIdle, kClaimed, kPosted, kRunning, kDone, kAbandoned };

  static void* ThreadMain(void* self) noexcept;
  void Loop() noexcept;
  void WakeAll() noexcept;
  // Waits while the state is `seen`, at most until `deadline` (kForever: no
  // bound). Returns false once the deadline has passed.
  bool WaitWhile(uint32_t seen, int64_t deadline) noexcept;

  const char* const thread_name_;
  char* const buffer_;
  const size_t buffer_bytes_;
  std::atomic<uint32_t> state_{kIdle};
  // The process the thread runs in (0: none): a child made by fork() has a
  // copy of this word, not of the thread.
  std::atomic<pid_t> owner_{0};
  std::atomic<bool> starting_{false};
  // Set by a caller whose job the idle worker did not take even in its
  // grace, cleared by the worker at each turn of its loop (see Run).
  std::atomic<bool> unresponsive_{false};
  std::atomic<uint64_t> thread_id_{0};  // pthread_t of the worker
  // The LateEnd of the job that overran, stored by its caller before the
  // slot becomes kAbandoned (read by WaitOutOverrun while it is).
  std::atomic<LateEnd> overran_late_end_{nullptr};
  // The job's part of the slot: written by the caller that claimed it,
  // published by the state's store, read by the worker after it took the
  // job. result_ the other way.
  Job job_ = nullptr;
  Arguments arguments_;
  size_t length_ = 0;
  int result_ = 0;
};

}  // namespace base_logging

#endif  // BASE_DEADLINE_WORKER_H_
