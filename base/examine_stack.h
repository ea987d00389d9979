// Stack traces as text lines, for crash reports, fatal messages and status
// files.
//
//   DumpStackTrace(0, WriteToStderr, nullptr);   // the caller's stack to fd 2
//   std::string trace = GetCurrentStackTrace();  // "Stack trace:\n    @ ..."
//
// None of these routines knows where its text goes: each writes line by line
// through a StackTraceWriter. This is the least form the logging layer needs
// (the stack of the calling thread and the standard-error writer); the stack
// of a signal context, register and memory-map dumps come with the failure
// handling.
//
// Thread-safety: every function may be called from any thread.
// DumpStackTrace with WriteToStderr and CaptureStackTrace take no lock and
// allocate nothing, so they may run in a signal handler and while the process
// dies (symbolisation reads the program's own ELF image with raw reads).
#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

// The dumps follow `--symbolize_stacktrace` (whether frames are named) and
// `--dump_stack_frames_limit` (base/init_quorix_flags.h) through a copy that
// the flags' update callbacks keep.

// Receives one NUL-terminated line (normally ending in "\n") per call.
using StackTraceWriter = void (*)(const char* text, void* argument);

// Writes `text` (up to its NUL) to file descriptor 2 with one raw write system
// call: no buffering, no lock, errno kept. A write cut short (by a signal)
// goes on with the rest; other errors are ignored; an empty text is not
// written. `argument` is not used.
void WriteToStderr(const char* text, void* argument);

// The same for a text that may hold NUL bytes (a log line): all of `text`.
void WriteToStderr(absl::string_view text);

// Appends `text` to the std::string that `argument` points to.
void AppendToString(const char* text, void* argument);

// Writes `text` to the std::ostream that `argument` points to.
void WriteToOstream(const char* text, void* argument);

// Writes the calling thread's stack through `writer`, one line
// "    @ <address>  <function>\n" per frame ("    @ <address>\n" without
// symbolisation), leaving out its own frame and the `skip` innermost frames
// below it, at most `dump_stack_frames_limit` frames.
void DumpStackTrace(int skip, StackTraceWriter writer, void* argument);

// Writes "--- Memory map: ---\n" and then the code mappings (executable
// ones) of /proc/self/maps through `writer`, one line per mapping in the
// file's own form. Reads with raw system calls into a stack buffer and
// allocates nothing.
void DumpMemoryMap(StackTraceWriter writer, void* argument);

// "Stack trace:\n" followed by the caller's stack as DumpStackTrace writes it.
std::string GetCurrentStackTrace();

// The program counters of a stack, innermost first.
struct StackTraceRecord {
  static constexpr int kMaxDepth = 32;
  int32_t depth = 0;
  void* pcs[kMaxDepth] = {};
};

// Fills `record` with up to 32 program counters of the calling thread's
// stack, leaving out its own frame and the `skip` innermost frames below it.
void CaptureStackTrace(StackTraceRecord* record, int skip);

namespace examine_stack_internal {
// The copies of the two flags; lock-free, so a dump may read them anywhere.
void SetSymbolize(bool symbolize);
void SetFramesLimit(int32_t limit);
}  // namespace examine_stack_internal

#endif  // BASE_EXAMINE_STACK_H_
