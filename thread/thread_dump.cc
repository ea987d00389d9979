/*
 * Captures and prints the stacks of the threads in the live-thread registry. DumpAllThreads walks
 * the registry and captures each thread that passes the filter. The calling thread is captured
 * directly; every other thread runs CaptureOnThread inside itself. Each capture, or null when it
 * failed, goes to a ThreadStackPrinter. The printer builds each thread's text in a ChunkedText
 * that flushes to a ThreadStackWriter, and falls back to the kernel's stack file for a thread it
 * could not capture. WriteSummary then closes the dump with counts and the memory map.
 */
#include "thread/thread_dump.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "absl/base/internal/spinlock.h"
#include "absl/debugging/stacktrace.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "base/context.h"
#include "base/examine_stack.h"
#include "base/init_quorix_flags.h"
#include "base/raw_buffer_writer.h"
#include "base/sysinfo.h"
#include "base/thread_stack.h"
#include "thread/live_thread.h"
#include "thread/run_in_thread.h"
#include "thread/thread_marks.h"
#include "thread/thread_stack_record.h"

// Read by DumpAllThreadsToLog; a skipped thread still counts as processed and is tallied in the
// summary's skip line.
ABSL_FLAG(bool, stacktrace_skip_waiting_threads, false,
          "Whether to skip printing stacktraces of threads waiting for work.");

namespace thread {
namespace {

// The size of one text chunk, of one formatted piece, of the notes copy and of the kernel-stack
// read.
constexpr size_t kThreadBufferSize = 2048;
// WriteSummary cuts each of its lines to 99 characters.
constexpr size_t kSummaryLineSize = 100;
// A raw-address line wraps before it passes this column. With 15-character entries such as "
// 0x7f0000001234", a line holds four after its five-space indent: 5 + 4 × 15 = 65, and a fifth
// would reach 80.
constexpr int kRawWrapColumn = 79;

// The text of one thread: appended piece by piece into a fixed buffer that
// goes to the writer whenever the next piece would not fit, and at the end.
class ChunkedText {
 public:
  explicit ChunkedText(ThreadStackWriter* writer) : writer_(writer) {
    text_.Reset(buffer_, sizeof(buffer_));
  }

  template <typename... Args>
  void Append(const absl::FormatSpec<Args...>& format, const Args&... args) {
    // A piece longer than the buffer (a status of 999 characters in a
    // buffer already half full, say) starts a fresh one; it is never
    // longer than a whole buffer.
    char piece[kThreadBufferSize];
    int length = absl::SNPrintF(piece, sizeof(piece), format, args...);
    // A formatting error drops the piece. A result too long for piece was truncated by SNPrintF,
    // so length is clamped to the 2047 characters actually stored.
    if (length < 0) return;
    if (static_cast<size_t>(length) >= sizeof(piece)) length = sizeof(piece) - 1;
    AppendText(piece, static_cast<size_t>(length));
  }

  void AppendText(const char* text, size_t length) {
    // A piece that does not fit in the remaining room sends the text so far to the writer first,
    // so a piece is never split across two writes; one longer than an empty buffer is cut instead.
    if (static_cast<size_t>(text_.limit - text_.pos) < length) Flush();
    const size_t room = static_cast<size_t>(text_.limit - text_.pos);
    if (length > room) length = room;
    memcpy(text_.pos, text, length);
    text_.pos += length;
    *text_.pos = '\0';
  }

  size_t size() const { return static_cast<size_t>(text_.pos - text_.base); }

  void Flush() {
    // An empty buffer is not written, so Flush may be called just to put this text ahead of output
    // written to the writer by other means.
    if (text_.pos != text_.base) writer_->Write(text_.base, size());
    text_.Reset(buffer_, sizeof(buffer_));
  }

 private:
  ThreadStackWriter* const writer_;
  char buffer_[kThreadBufferSize];
  quorix::RawBufferWriter text_;
};

// Copies at most `max` characters of `text` into `out` (max + 1 bytes).
void CopyBounded(char* out, size_t max, const char* text, size_t length) {
  if (length > max) length = max;
  // With length 0, memcpy is skipped, so the null data of an empty string_view is never passed to
  // it.
  if (length != 0) memcpy(out, text, length);
  out[length] = '\0';
}

// This is the kernel thread id, compared with LiveThread::thread_id to find the dumping thread.
pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Runs on the captured thread (in the stack-dump signal's handler).
void CaptureOnThread(void* argument, const ucontext_t* context, const LiveThread* self) {
  CaptureCurrentThread(context, self, static_cast<ThreadCapture*>(argument));
}

// DumpStackFrames' line writer, forwarding to a ThreadStackWriter.
void WriteFrameLine(const char* text, void* argument) {
  static_cast<ThreadStackWriter*>(argument)->Write(text, strlen(text));
}

// The dumps to the log take turns; the final hook only tries.
ABSL_CONST_INIT absl::base_internal::SpinLock g_dump_to_log_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);

}  // namespace

void CaptureCurrentThread(const ucontext_t* context, const LiveThread* self,
                          ThreadCapture* capture) {
  if (context != nullptr) {
    capture->context = *context;
    // From the interrupted frame on: this thread's own stack.
    capture->depth = absl::GetStackTraceWithContext(capture->frames, ThreadCapture::kMaxFrames,
                                                    0, context, nullptr);
  } else {
    // With no context, the stored context is zeroed and one frame, this function's own, is
    // skipped, so the trace starts at the caller.
    memset(&capture->context, 0, sizeof(capture->context));
    capture->depth = absl::GetStackTrace(capture->frames, ThreadCapture::kMaxFrames, 1);
  }
  capture->waiting_for_work = CurrentThreadWaitingForWork() != 0;
  capture->stack_size = 0;
  capture->stack_used = 0;
  // A thread the library did not see has no stack record: asking would
  // report it.
  if (current_thread_stack_record != nullptr) {
    const int64_t size = GetCurrentThreadStackSize();
    const int64_t remaining = GetCurrentThreadStackRemaining();
    // Both values must be non-negative, or the stack stays at 0, which Print omits. For example,
    // 1,048,576 - 786,432 = 262,144 bytes used, printed as 256 KiB.
    if (size >= 0 && remaining >= 0) {
      capture->stack_size = size;
      capture->stack_used = size - remaining;
    }
  }
  const char* const label = base::Context::CurrentLabel();
  // A null label gives an empty status, which Print leaves out.
  CopyBounded(capture->status, ThreadCapture::kMaxStatus, label == nullptr ? "" : label,
              label == nullptr ? 0 : strlen(label));
  const absl::string_view fiber = CurrentFiberName();
  CopyBounded(capture->fiber_name, ThreadCapture::kMaxFiberName, fiber.data(), fiber.size());
  // Recorded so that Print can tell whether the notes changed after this capture.
  capture->notes_version = self != nullptr ? self->notes_version() : 0;
}

void ThreadStackPrinter::Print(const LiveThread& thread, const ThreadCapture* capture) {
  // This counts every thread passed in, including skipped ones and failed captures.
  ++processed_;
  if (skip_waiting_ && capture != nullptr && capture->waiting_for_work) {
    ++skipped_;
    return;
  }
  ChunkedText text(writer_);
  text.Append("--- Thread %lx (name: %s) stack: ---\n",
              static_cast<unsigned long>(thread.handle()), thread.name());
  if (capture != nullptr && capture->stack_size > 0) {
    // A size of 2,000,000 bytes prints as 1953 KiB; a used figure under 1 KiB prints as "?".
    const int size_kib = static_cast<int>(capture->stack_size / 1024);
    if (capture->stack_used < 1024) {
      text.Append("stack used: ? of %d KiB\n", size_kib);
    } else {
      text.Append("stack used: %d KiB of %d KiB\n", static_cast<int>(capture->stack_used / 1024),
                  size_kib);
    }
  }
  if (capture == nullptr) {
    text.Append("status: %s\n",
                "could not fetch userspace stack trace, showing kernel stack instead.");
  } else {
    if (capture->fiber_name[0] != '\0') text.Append("fiber_name: %s\n", capture->fiber_name);
    if (capture->status[0] != '\0') text.Append("status: %s\n", capture->status);
  }

  // The notes, copied under their lock into a bounded buffer: the writer is
  // not called with the lock held.
  char notes[kThreadBufferSize];
  quorix::RawBufferWriter notes_text;
  notes_text.Reset(notes, sizeof(notes));
  thread.ForEachNote(
      [&](absl::string_view note) { notes_text.Append("note: %s\n", note); });
  // The warning is appended before the notes, so it precedes them in the output.
  if (capture != nullptr && capture->notes_version != thread.notes_version()) {
    text.Append("%s\n",
                "(WARNING: Thread notes may be out of date with stack trace. The notes changed "
                "after the stack was captured; see thread/live_thread.h on thread notes.)");
  }
  text.AppendText(notes_text.base, static_cast<size_t>(notes_text.pos - notes_text.base));

  if (capture != nullptr) {
    // Unsymbolized: the addresses go into the text as wrapped lines, followed by a single line of
    // creator frames.
    if (raw_addresses_) {
      text.Append("%s", "     ");
      int column = 5;
      for (int i = 0; i < capture->depth; ++i) {
        char address[32];
        const int length = absl::SNPrintF(address, sizeof(address), " %p", capture->frames[i]);
        if (column + length > kRawWrapColumn) {
          text.Append("%s", "\n     ");
          column = 5;
        }
        text.AppendText(address, static_cast<size_t>(length));
        column += length;
      }
      text.Append("%s", "\n");
      if (thread.creator_depth() > 0) {
        text.Append("%s", "      creator:");
        for (int i = 0; i < thread.creator_depth(); ++i) {
          text.Append(" %p", thread.creator_frames()[i]);
        }
        text.Append("%s", "\n");
      }
      text.Flush();
    } else {
      // Symbolized: the header is flushed first, so it precedes the frame lines that
      // DumpStackFrames writes straight to writer_ through WriteFrameLine.
      text.Flush();
      DumpStackFrames(nullptr, capture->frames, capture->depth, &WriteFrameLine, writer_);
      if (thread.creator_depth() > 0) {
        text.Append("%s", "creator:");
        for (int i = 0; i < thread.creator_depth(); ++i) {
          text.Append(" %p", thread.creator_frames()[i]);
        }
        text.Append("%s", "\n");
        text.Flush();
      }
    }
    return;
  }

  // Failed capture: the header is flushed before the kernel stack, which the writer receives
  // separately together with its path.
  text.Flush();
  char path[64];
  absl::SNPrintF(path, sizeof(path), "/proc/self/task/%d/stack", thread.thread_id());
  char kernel_stack[kThreadBufferSize];
  const int length = ReadProcFileToBuffer(path, 0, kernel_stack, sizeof(kernel_stack));
  // A negative length means the file could not be read, and the error line replaces the kernel
  // stack.
  if (length >= 0) {
    writer_->WriteKernelStack(kernel_stack, static_cast<size_t>(length), path);
  } else {
    text.Append(
        "ERROR: Failed to read kernel stack from %s. Reading another thread's kernel stack "
        "needs the CAP_SYS_ADMIN capability, which normal users lack by default.\n",
        path);
    text.Flush();
  }
}

void ThreadStackPrinter::WriteSummary(int failures) {
  char line[kSummaryLineSize];
  auto write = [&](int length) {
    if (length < 0) return;
    if (static_cast<size_t>(length) >= sizeof(line)) length = sizeof(line) - 1;
    writer_->Write(line, static_cast<size_t>(length));
  };
  write(absl::SNPrintF(line, sizeof(line), "---- Processed %d threads ----\n", processed_));
  if (skipped_ > 0) {
    write(absl::SNPrintF(line, sizeof(line),
                         "---- Skipped printing %d uninteresting threads waiting for work ----\n",
                         skipped_));
  }
  // A negative failure count is DumpAllThreads' -1: the processed and skipped counts still print,
  // but there is no failure line and no memory map.
  if (failures < 0) return;
  if (failures > 0) {
    write(absl::SNPrintF(line, sizeof(line), "---- No stack trace for %d threads ----\n",
                         failures));
  }
  // The memory map follows the counts unless skip_address_map is set; a count of zero failures
  // still gets it.
  if (!FLAGS_skip_address_map) DumpMemoryMap(&WriteFrameLine, writer_);
}

int DumpAllThreads(const ThreadDumpOptions& options, const ucontext_t* context) {
  const pid_t self = CurrentTid();
  int failures = 0;
  // One capture at a time, reused for every thread.
  ThreadCapture capture_storage;
  ThreadCapture* const capture = &capture_storage;
  // A thread rejected by the filter is neither counted nor printed.
  auto visit = [&](const LiveThread& thread) {
    if (options.filter != nullptr && !options.filter(thread, options.filter_argument)) return;
    bool captured;
    // The dumping thread captures itself with the caller's context. Every other thread runs
    // CaptureOnThread inside itself, bounded by timeout_ms; in non-blocking mode TryRunInThread is
    // used instead.
    if (thread.thread_id() == self) {
      CaptureCurrentThread(context, &thread, capture);
      captured = true;
    } else if (options.non_blocking) {
      captured = TryRunInThread(&thread, &CaptureOnThread, capture, options.timeout_ms);
    } else {
      captured = RunInThread(&thread, &CaptureOnThread, capture, options.timeout_ms);
    }
    if (!captured) ++failures;
    // Print consumes the capture before the next thread's capture overwrites the shared storage.
    options.printer->Print(thread, captured ? capture : nullptr);
  };
  if (options.non_blocking) {
    // When the registry cannot be walked without blocking, -1 is returned instead of a failure
    // count.
    if (!TryForEachLiveThread(visit)) return -1;
  } else {
    ForEachLiveThread(visit);
  }
  return failures;
}

void DumpAllThreadsToLog(const ucontext_t* context) {
  // While another dump to the log is in progress, this call returns without dumping.
  if (!g_dump_to_log_lock.TryLock()) return;
  LogWarningThreadStackWriter writer;
  // Addresses are printed raw whenever stack-trace symbolization is turned off.
  ThreadStackPrinter printer(&writer, !absl::GetFlag(FLAGS_symbolize_stacktrace),
                             absl::GetFlag(FLAGS_stacktrace_skip_waiting_threads));
  ThreadDumpOptions options;
  options.printer = &printer;
  // Captures never block and wait at most 10 ms per thread.
  options.non_blocking = true;
  options.timeout_ms = 10;
  const int failures = DumpAllThreads(options, context);
  // The lock is released before the summary and memory map are written.
  g_dump_to_log_lock.Unlock();
  printer.WriteSummary(failures);
}

}  // namespace thread
