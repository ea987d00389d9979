// Fails one chosen allocation of a thread, for tests of running out of
// memory.
//
// Linking allocation_failure_injector.cc into a program replaces, for the
// whole process, every way to allocate from the heap:
//  - every form of the global operator new (throwing, nothrow, aligned, and
//    their array forms) and the matching operator delete forms;
//  - malloc, calloc, realloc, memalign, aligned_alloc, posix_memalign, valloc
//    and pvalloc, over the C library's own allocator (under
//    AddressSanitizer, over its allocator). Libraries that take their blocks
//    from malloc (jsoncpp's string storage, the C library inside fopen) are
//    covered as well as operator new.
// A thread arms itself to fail the n-th allocation it makes from then on.
// Running a piece of code with n = 1, 2, ... until it completes without
// making an n-th allocation tests every allocation it makes, the way SQLite
// tests running out of memory:
//
//   allocation_failure::FailureRecord record;
//   allocation_failure::Arm(n, &record);
//   RunTheCodeUnderTest();
//   const allocation_failure::Counts counts = allocation_failure::Disarm();
//   if (!counts.failed) { /* the code made fewer than n allocations */ }
//
// The failed allocation looks as running out of memory does: operator new
// calls the installed new-handler (std::set_new_handler) as the standard
// one does and throws std::bad_alloc when there is none, its nothrow forms
// return null, malloc and the others return null (posix_memalign returns
// ENOMEM) with errno set to ENOMEM, and a failed realloc leaves its block as
// it was. Only the n-th allocation fails: the ones after it succeed again
// (a transient failure, as when memory is given back right after).
//
// What counts as one allocation: one call of an entry point above that
// needs a block (realloc to size 0 frees, and is not counted; a new-handler's
// retry is a call of its own). Allocations of other threads are neither
// counted nor failed, so that a count does not depend on what runs beside
// the code under test.
//
// The record of the failed allocation (its entry point, size and the return
// addresses of its stack) is written into the caller's FailureRecord at the
// moment of the failure, before the allocation returns: a record in memory
// that a parent process shares (mmap MAP_SHARED) survives a child that
// crashes right after. The addresses are those of the process that failed;
// a parent that forked it has the same mappings and may symbolize them
// (SymbolizedStack).
//
// Threading: Arm, Disarm and IsArmed act on the calling thread only. The
// replaced entry points are thread-safe and, on a thread that is not armed,
// cost one thread-local test more than the allocator's own.
//
// Stack files. Two ways to see which allocation sites code reaches, both
// writing stacks to a file with write(2), without allocating (the measure of
// tools/allocation_sites/ compares the two):
//  - with the environment variable QUORIX_ALLOCATION_FAILURES_FILE naming a
//    file when an allocation fails, its stack is appended to that file (one
//    line per failed allocation, also from forked children);
//  - StartRecordingSites(path) appends, from then on, the stack of every
//    allocation of any thread whose stack was not seen before in the process
//    (one line per distinct stack), for a program that links the injector to
//    watch itself (no allocation fails).
// A line is
//   <kind> pid=<pid> thread=<main|other> entry=<entry point> size=<bytes>
//     base=0x<hex> frames=0x<hex>,0x<hex>,... exe=<path>
// (one line; kind "failed" or "site"; the entry point's spaces written as
// '_', "operator_new(nothrow)"): `frames` are the return addresses,
// innermost first, the first within the injector's entry point; a stack
// deeper than kStackFileFrames keeps its innermost and outermost frames with
// "..." between them. `base` is the address at which the executable `exe`
// is loaded (its link-time addresses plus `base` are the run-time ones):
// frames within it are symbolized from the file, frames of shared libraries
// are not. Each line is written by one writev on a file opened O_APPEND, so
// lines of processes writing at the same time do not mix; a line that
// would take the file past the process's file-size limit (RLIMIT_FSIZE) is
// left out, rather than the process ended by SIGXFSZ.
//
// Stacks are taken from the unwind tables (the call frame information),
// never by following frame pointers: the standard library's own frames keep
// none, and a walk along them ends at the first (a failed allocation inside
// std::string's growth would show no caller).
//
// REQUIRES: a program links allocation_failure_injector.cc at most once and
// no other replacement of malloc or operator new.
#ifndef BASE_ALLOCATION_FAILURE_INJECTOR_H_
#define BASE_ALLOCATION_FAILURE_INJECTOR_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace allocation_failure {

// What is known of the failed allocation. Plain data, so that it may lie in
// memory shared between processes.
struct FailureRecord {
  static constexpr int kMaxFrames = 40;
  // The entry point that failed ("operator new", "malloc", ...); a string
  // literal of the program, so the same address in a forked parent.
  const char* entry_point = nullptr;
  // The size asked for.
  size_t size = 0;
  // Return addresses, innermost first (the entry point's caller first).
  int depth = 0;
  void* frames[kMaxFrames] = {};
};

// Counts the calling thread's allocations from now on and fails the n-th
// (n >= 1); the failure is recorded in `*record`, which must stay valid
// until Disarm. n <= 0 counts without failing any. Arming an armed thread
// starts over.
void Arm(int64_t n, FailureRecord* record);

struct Counts {
  // Allocations made while armed (the failed one included).
  int64_t allocations = 0;
  // Whether the n-th allocation was reached (and failed).
  bool failed = false;
};

// Stops counting on the calling thread and returns what was seen since Arm.
// Disarming a thread that is not armed returns zero counts.
Counts Disarm();

// Whether the calling thread is armed.
bool IsArmed();

// The frames of `record` as text, one line a frame ("    @ 0x... function"),
// innermost first. Allocates: call it disarmed. Symbol names come from the
// program's own symbol table (absl::Symbolize); frames it cannot name are
// shown as their address.
std::string SymbolizedStack(const FailureRecord& record);

// The most frames a line of a stack file holds: the innermost
// kStackFileFrames - kStackFileOutermostFrames and the outermost
// kStackFileOutermostFrames.
inline constexpr int kStackFileFrames = 64;
inline constexpr int kStackFileOutermostFrames = 16;

// Starts recording the distinct stacks of every allocation of the process
// into the file at `path` (created when missing, appended to; see "Stack
// files" above). Recording goes on until the process ends; the file is
// opened for each line, so a process that closes the descriptors it does
// not know keeps recording. Stacks are told apart by a 64-bit hash, kept in
// a table of fixed size: when it is full, a line "overflow pid=<pid>" is
// written once and new stacks go unrecorded. Returns false, recording
// nothing, when `path` is longer than the room kept for it (4095 bytes).
// Costs every allocation an unwinding of its stack: for measurements only.
// Threading: call it once, before the threads whose allocations matter
// start; allocations of every thread are recorded.
bool StartRecordingSites(const char* path);

}  // namespace allocation_failure

#endif  // BASE_ALLOCATION_FAILURE_INJECTOR_H_
