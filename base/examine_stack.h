// Stack traces, CPU registers and the memory map as text lines, for crash
// reports, fatal messages, status files and thread dumps.
//
//   DumpStackTrace(0, WriteToStderr, nullptr);   // the caller's stack to fd 2
//   std::string trace = GetCurrentStackTrace();  // "Stack trace:\n    @ ..."
//   // In a signal handler, with the handler's ucontext_t:
//   DumpStackTraceFromContext(context, WriteToStderr, nullptr);
//   DumpCpuRegisters(context, WriteToStderr, nullptr);
//
// None of these routines knows where its text goes: each writes line by line
// through a StackTraceWriter, one call per line. Four writers are ready:
// standard error, an std::ostream, a stdio FILE and a std::string.
//
// Stacks are walked through the call-frame tables (.eh_frame), which every
// object of the process has, built with frame pointers or not; the stack of
// a signal context is walked through the kernel's signal frame from the
// frame the signal interrupted, on the thread that took the signal.
//
// Thread-safety: every function may be called from any thread.
// WriteToStderr, DumpStackTrace with it, CaptureStackTrace, DumpStackFrames,
// DumpStackTraceFromContext and DumpCpuRegisters take no lock and allocate
// nothing (beyond one anonymous mapping for more than 128 frames), so they
// may run in a signal handler and while the process dies; symbolisation
// reads the program's own ELF images with raw reads. DumpMemoryMap
// allocates nothing in the thread that handles a failure (IsFailingThread,
// base/signal-handler.h), which alone uses its static buffers.
#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

#include <ucontext.h>

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

// The dumps follow `--symbolize_stacktrace` (whether frames are named) and
// `--dump_stack_frames_limit` (base/init_quorix_flags.h) through a copy that
// the flags' update callbacks keep; the memory map follows
// `--dump_all_maps_on_failure`, and DumpAddressMapOnFailure
// `--skip_address_map`. A dump names no frames when no memory can be mapped
// for the symbolizer (CanMapMemory, base/out_of_memory_reserve.h): in a
// process that has run out of memory its frames show their addresses.

// Receives one NUL-terminated line (normally ending in "\n") per call.
using StackTraceWriter = void (*)(const char* text, void* argument);

// Writes `text` (up to its NUL) to file descriptor 2 through the
// standard-error writer (base/stderr_writer.h), within the bound of a log
// line's copy (base_logging::StderrCopyDeadline: 0.1 s, or once the end
// has begun a share of the end's bound): whole, or not at all (a standard
// error that takes nothing, a pipe nobody reads, costs the text, not its
// writer, and while the writer is held later texts are skipped at once).
// No lock, no allocation, errno kept; safe in a signal handler and in a
// dying process (where the writer has no thread, as in a child made by
// fork(), standard error is polled within the bound, then written). An
// empty text is not written. `argument` is not used.
void WriteToStderr(const char* text, void* argument);

// The same for a text that may hold NUL bytes (a log line): all of `text`.
void WriteToStderr(absl::string_view text);

// Whether file descriptor 2 takes bytes now or within `timeout_ms`
// milliseconds (poll for POLLOUT, the wait bounded as a whole on the steady
// clock): false for a pipe or terminal whose reader has stopped, or a closed
// descriptor; true for a regular file whatever its device does. The
// fallback of the standard-error writer where it has no thread. Makes
// system calls only; errno kept.
bool StderrWritableWithin(int timeout_ms);

// `text` to file descriptor 2 through the standard-error writer
// (base/stderr_writer.h), holding the caller at most `timeout_ms`
// milliseconds, and never less than 100 ms (0: a notice that must not hold
// its writer: a request's thread, the end, the exit watcher). Returns
// whether all of it was written; a text not written by then is skipped.
bool WriteToStderrWithin(absl::string_view text, int timeout_ms);

// Writes `text` to the std::ostream that `argument` points to.
void WriteToOstream(const char* text, void* argument);

// Writes `text` to the stdio FILE that `argument` points to.
void WriteToFile(const char* text, void* argument);

// Appends `text` to the std::string that `argument` points to.
void AppendToString(const char* text, void* argument);

// Writes the calling thread's stack through `writer`, one line
// "    @ <address>  <function>\n" per frame ("    @ <address>\n" without
// symbolisation), leaving out its own frame and the `skip` innermost frames
// below it, at most `dump_stack_frames_limit` frames.
void DumpStackTrace(int skip, StackTraceWriter writer, void* argument);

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

// Writes one line for `pc` (when not null), then one per frame:
// "    @ <address, 18 wide>  <symbol>\n", the symbol of address - 1 (the
// call of a return address), else of the address, else "(unknown)";
// "    @ <address, 18 wide>\n" without symbolisation.
void DumpStackFrames(void* pc, void* const* frames, int count, StackTraceWriter writer,
                     void* argument);

// Writes the stack of the signal `context` (the ucontext_t a signal handler
// got; null for none): a "PC: " line for the interrupted instruction, then
// one "    @ <address> <frame size> <symbol>" line per calling frame, at most
// `dump_stack_frames_limit` lines, and "    @ ... and at least N more
// frames" when some were left out; then the stack-trace link of absl's
// debug stack-trace hook, when one is registered. Call it on the thread
// that took the signal: the walk starts from the interrupted frame found on
// the calling thread's stack (a context from elsewhere is walked through its
// frame pointers, as far as they go).
void DumpStackTraceFromContext(const ucontext_t* context, StackTraceWriter writer,
                               void* argument);

// Writes "--- CPU registers: ---\n" and the 23 general registers of the
// x86-64 `context` as " name=hex" entries, each line starting with a blank
// and shorter than 80 characters. Nothing without a context.
void DumpCpuRegisters(const ucontext_t* context, StackTraceWriter writer, void* argument);

// Writes "--- Memory map: ---\n" and one line per mapping of this process:
// "  %08llx-%08llx: <file>" (+ " (@<offset>)" when the offset is not 0).
// Without `--dump_all_maps_on_failure` only executable mappings of files
// are shown. An anonymous mapping that a file-mapping hint of absl's
// symbolizer covers (text remapped onto huge pages) takes the hint's range,
// offset and file. A file under a build output directory ("...-dbg/" or
// "...-opt/") is shown as "$build/..." after a "  build=<prefix>" line
// whenever the prefix changes. Nothing when the maps file cannot be read.
void DumpMemoryMap(StackTraceWriter writer, void* argument);

// The crash report's initial final hook: unless `--skip_address_map`, logs
// the memory map as one INFO message. `context` is not used.
void DumpAddressMapOnFailure(const ucontext_t* context);

namespace examine_stack_internal {
// The copies of the two flags; lock-free, so a dump may read them anywhere.
void SetSymbolize(bool symbolize);
void SetFramesLimit(int32_t limit);
// The frame limit the dumps use now (--dump_stack_frames_limit).
int32_t FramesLimit();
}  // namespace examine_stack_internal

#endif  // BASE_EXAMINE_STACK_H_
