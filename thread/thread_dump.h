// Dumps of the stacks of every registered thread (thread/live_thread.h),
// with their names, stack use, fiber names, status labels, notes and creator
// stacks; also the crash report's final hook.
//
//   class ToString : public thread::ThreadStackWriter {
//     void Write(const char* text, size_t length) override { out.append(text, length); }
//     std::string out;
//   };
//   ToString writer;
//   thread::ThreadStackPrinter printer(&writer, /*raw_addresses=*/false,
//                                      /*skip_waiting=*/false);
//   thread::ThreadDumpOptions options;
//   options.printer = &printer;
//   int failures = thread::DumpAllThreads(options, nullptr);
//   printer.WriteSummary(failures);
//
// Each other thread captures its own stack inside the stack-dump signal's
// handler (thread/run_in_thread.h); the dumping thread captures itself, from
// the given signal context when there is one. A thread that cannot be
// captured (the signal is off, blocked, or not answered in time) is shown
// with its kernel stack from /proc/self/task/<tid>/stack instead.
//
// One thread's text is built in a 2,048-byte buffer that goes to the writer
// whenever it fills, so no line is lost however long the frames, status and
// notes are.
//
// Thread-safety: DumpAllThreads may run on any thread, several at once
// (their runs on other threads take turns); a printer belongs to one dump.
#ifndef THREAD_THREAD_DUMP_H_
#define THREAD_THREAD_DUMP_H_

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "absl/flags/declare.h"

class LiveThread;

ABSL_DECLARE_FLAG(bool, stacktrace_skip_waiting_threads);

namespace thread {

// Receives a dump piece by piece. Write may be called from a failure
// handler: it should not fail when the heap or a lock is broken.
class ThreadStackWriter {
 public:
  virtual ~ThreadStackWriter() = default;
  // `length` bytes of text (not NUL-terminated), ending in "\n".
  virtual void Write(const char* text, size_t length) = 0;
  // The kernel stack text read from `path`; by default written like any
  // other piece.
  virtual void WriteKernelStack(const char* text, size_t length, const char* path) {
    (void)path;
    Write(text, length);
  }
};

// Writes each piece as one WARNING log message of thread/thread.
class LogWarningThreadStackWriter : public ThreadStackWriter {
 public:
  void Write(const char* text, size_t length) override;
};

// What a thread recorded of itself for a dump. Filled on that thread.
struct ThreadCapture {
  static constexpr int kMaxFrames = 64;
  static constexpr int kMaxStatus = 999;
  static constexpr int kMaxFiberName = 63;
  void* frames[kMaxFrames];
  int32_t depth = 0;
  bool waiting_for_work = false;
  int64_t stack_size = 0;  // bytes; 0 when unknown
  int64_t stack_used = 0;  // bytes; 0 when unknown
  ucontext_t context;      // the signal's context, zeros when captured outside one
  char status[kMaxStatus + 1];
  char fiber_name[kMaxFiberName + 1];
  int64_t notes_version = 0;
};

// Fills `capture` for the calling thread, whose record is `self` (may be
// null), from `context` (null: from here). Async-signal-safe.
void CaptureCurrentThread(const ucontext_t* context, const LiveThread* self,
                          ThreadCapture* capture);

// The printer of one thread at a time, and the dump's summary.
class ThreadStackPrinter {
 public:
  // `raw_addresses`: frames as addresses, wrapped before column 79 (else
  // symbolized, one line each). `skip_waiting`: threads waiting for work are
  // counted but not printed.
  ThreadStackPrinter(ThreadStackWriter* writer, bool raw_addresses, bool skip_waiting)
      : writer_(writer), raw_addresses_(raw_addresses), skip_waiting_(skip_waiting) {}

  // Prints `thread` with its capture, or with its kernel stack when
  // `capture` is null.
  void Print(const LiveThread& thread, const ThreadCapture* capture);

  // "---- Processed N threads ----", the skipped and the failed counts, and
  // the memory map unless --skip_address_map. `failures` as DumpAllThreads
  // returned it: -1 (the registry was busy) ends the summary after the
  // skipped count.
  void WriteSummary(int failures);

  int processed() const { return processed_; }
  int skipped() const { return skipped_; }

 private:
  ThreadStackWriter* const writer_;
  const bool raw_addresses_;
  const bool skip_waiting_;
  int processed_ = 0;
  int skipped_ = 0;
};

struct ThreadDumpOptions {
  ThreadStackPrinter* printer = nullptr;
  // Threads the filter rejects are left out (null: none).
  bool (*filter)(const LiveThread& thread, void* argument) = nullptr;
  void* filter_argument = nullptr;
  // For failure handlers: try the registry and the run-in-thread locks,
  // never wait for them.
  bool non_blocking = false;
  // How long to wait for each thread's capture.
  int timeout_ms = 1000;
};

// Dumps every registered thread through `options.printer`. `context` is the
// calling thread's signal context, or null. Returns the number of threads
// whose stack could not be captured, or -1 when the non-blocking walk found
// the registry busy.
int DumpAllThreads(const ThreadDumpOptions& options, const ucontext_t* context);

// The crash report's final hook: unless another dump to the log is running,
// dumps every thread (non-blocking, 10 ms each, raw addresses when
// --symbolize_stacktrace is false, waiting threads skipped with
// --stacktrace_skip_waiting_threads) as WARNING log messages, then the
// summary.
void DumpAllThreadsToLog(const ucontext_t* context);

}  // namespace thread

#endif  // THREAD_THREAD_DUMP_H_
