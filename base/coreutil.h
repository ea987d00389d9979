// Core dumps written by the process itself, and the policy around them.
//
//   ApplyKernelCoreDumpPolicy();  // start-up, after the flags are parsed
//   ...
//   MaybeWriteCoreDump(signal, info, context, tid, alarm_seconds);  // handler
//
// The writer: WriteCoreDumpWith and WriteCoreDumpToFD write an ELF core of
// the whole running process (every thread's registers, the process notes
// and the chosen mappings, most useful first) to a file, a collector socket
// or an open descriptor, within a size limit, without the kernel's help:
//
//   CoreDumpParameters params;
//   ClearCoreDumpParameters(&params, sizeof(params));
//   SetCoreDumpPriorityLimit(&params, 64 << 20);
//   if (WriteCoreDumpWith(&params, "/tmp/core.1234") != 0) ... errno says why
//
// Every thread is stopped by the thread lister (base/thread_lister.h) while
// the core is written from a lister process that shares the memory; the
// calling thread's registers are those inside the entry point, so a
// debugger unwinds from there into its callers.
//
// The policy: --allow_kernel_coredumps (default from
// $QUORIX_ALLOW_KERNEL_COREDUMPS, true when unset) decides whether the kernel
// may still write a core when the failure handler re-raises the fatal
// signal: when false, start-up lowers the soft core-file limit to 0 and
// keeps the hard one. MaybeWriteCoreDump, the failure handler's core-dump
// step, writes the process's own core (--userspace_coredumper, default from
// $QUORIX_ALLOW_USERSPACE_COREDUMPS) to the collector socket or core file
// that --userspace_coredumper_pattern names, and after a written core sets
// both core limits to 0 so that no second core follows.
//
// Thread-safety: ApplyKernelCoreDumpPolicy is for start-up; GetSavedCoreLimit
// and CoreFileName may be called from any thread after it; the writer's entry
// points run one at a time per process (the thread lister allows one listing
// at a time); MaybeWriteCoreDump runs in the failure handler. Everything on
// the writer's and the step's path is async-signal-safe: no heap, no locks
// but one spin lock, raw system calls.
#ifndef BASE_COREUTIL_H_
#define BASE_COREUTIL_H_

#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>

#include "absl/flags/declare.h"
#include "base/commandlineflags.h"

DECLARE_V1_FLAG(bool, userspace_coredumper);
DECLARE_V1_FLAG(int32, userspace_coredumper_limit_mb);
DECLARE_V1_FLAG(uint64, userspace_coredumper_max_dirty_bytes);
DECLARE_V1_FLAG(bool, userspace_coredumper_file_includes_pid);
DECLARE_V1_FLAG(bool, allow_kernel_coredumps);
ABSL_DECLARE_FLAG(bool, syslog_on_core_dump);
ABSL_DECLARE_FLAG(std::string, userspace_coredumper_pattern);

// ---------------------------------------------------------------------------
// The writer's parameter record.

// A program that compresses the core: it reads the core on its standard
// input and writes the compressed stream to its standard output (its
// standard error is /dev/null). An array of these ends with an entry whose
// `path` is null; an entry whose path is "" means "write uncompressed". The
// writer runs the first entry that starts (a path without '/' is looked up
// in $PATH) and receives its output; when none starts, the first "" entry
// after them is used, and without one the core fails with ENOENT. A
// compressor that stops reading early or exits with a status other than 0
// fails the core. A length limit counts the compressed bytes.
struct CoreDumpCompressor {
  const char* path;         // absolute, relative to the working directory, or looked up in $PATH
  const char* const* argv;  // null-terminated, passed as it is
  const char* suffix;       // appended to the core file name when used; may be null
};

// A note the caller adds after the standard notes of the core.
struct CoreDumpExtraNote {
  const char* name;  // NUL-terminated
  int32_t type;
  uint32_t description_size;
  const void* description;
};

// What the thread state callback sees: the state captured for every thread,
// before the file is written.
struct CoreDumpThreadState {
  int thread_count;
  const pid_t* thread_ids;
  void* registers;  // thread_count elements of registers_size bytes (user_regs_struct)
  size_t registers_size;
  void* fp_registers;  // thread_count elements of fp_registers_size bytes (user_fpregs_struct)
  size_t fp_registers_size;
  void* extra_area;  // just past fp_registers; elements of 0 bytes
  size_t extra_area_size;
  void** user_area;  // set *user_area to null to leave the user-area note out
  size_t user_area_size;
};

using CoreDumpMappingFilter = int (*)(uintptr_t start, uintptr_t end, uint64_t offset,
                                      int flags);
using CoreDumpThreadStateCallback = void (*)(const CoreDumpThreadState* state, void* argument);

// A range [start, end) of addresses whose bytes the core holds as zeros.
struct CoreDumpSanitizedRegion {
  uintptr_t start;
  uintptr_t end;
};

// The versioned parameter record. `size` says how many bytes the caller
// filled: a field counts only when `size` covers its end, and absent fields
// read as zero (the file mode as 0600). Build one with
// ClearCoreDumpParameters, then the setters or the fields themselves.
struct CoreDumpParameters {
  uint64_t size;
  int32_t flags;  // kCoreDumpLimited | kCoreDumpLimitedByPriority
  uint64_t max_length;  // all ones: no limit; 0: write nothing and succeed
  const CoreDumpCompressor* compressors;
  const CoreDumpCompressor** selected_compressor;  // receives the entry used
  const CoreDumpExtraNote* extra_notes;
  int32_t extra_note_count;
  uint32_t file_mode;  // of a core file the writer creates
  uint64_t max_dirty_bytes;  // when non-zero, fdatasync every that many bytes
  // Called for every mapping segment about to be kept; non-zero drops it.
  CoreDumpMappingFilter mapping_filter;
  // A signal's ucontext_t: the mapping holding its saved stack pointer is
  // written first.
  const void* signal_context;
  // Sorted, non-overlapping ranges written as zeros.
  const CoreDumpSanitizedRegion* sanitized_regions;
  uint64_t sanitized_region_count;
  CoreDumpThreadStateCallback thread_state_callback;
  void* callback_argument;
  // Seconds the whole write may take, whatever the target does (a named
  // pipe nobody reads, a collector that stops reading, a sync per byte);
  // past them the core is abandoned and the entry point fails with
  // ETIMEDOUT. 0: no limit. The record's newest field: the first 112 bytes
  // keep their layout for callers that fill only those.
  uint32_t time_limit_seconds;
};
static_assert(sizeof(CoreDumpParameters) == 120, "the record's layout is an interface");
static_assert(offsetof(CoreDumpParameters, time_limit_seconds) == 112,
              "older records end before the time limit");

inline constexpr int32_t kCoreDumpLimited = 1;
inline constexpr int32_t kCoreDumpLimitedByPriority = 2;

// Zeroes `size` bytes of the record, stores the size, sets no length limit
// and (when the size covers it) the file mode 0600. A size below 24 aborts.
void ClearCoreDumpParameters(CoreDumpParameters* params, size_t size);

// Limits the core to `max_length` bytes, shortening the least important
// mappings first. Returns 0; -1 with EINVAL when the record is limited
// without priority or names compressors. A record shorter than 24 bytes
// aborts.
int SetCoreDumpPriorityLimit(CoreDumpParameters* params, uint64_t max_length);

// Syncs the output every `bytes` bytes (0: never). A record shorter than 64
// bytes aborts.
void SetCoreDumpMaxDirtyBytes(CoreDumpParameters* params, uint64_t bytes);

// Bounds the whole write to `seconds` (0: no bound). A record too short to
// hold the field aborts.
void SetCoreDumpTimeLimit(CoreDumpParameters* params, uint32_t seconds);

// Connects to the collector on the abstract Unix socket `name` ("@core"
// is the abstract name "core"): waits at most 5 s, accepts only a peer
// running as root or as this process's real user. Returns a blocking
// stream socket, or -1 with errno (ENAMETOOLONG, EPERM for another user,
// ETIMEDOUT, or the socket's error).
int ConnectCoreDumpSocket(const char* name);

// Writes the core of the whole process to `path` (plus the compressor's
// suffix). A path beginning with '@' is first tried as a collector socket
// (ConnectCoreDumpSocket); when none answers it is a file name. The core
// goes only into a file created for it, with the record's mode
// (base/new_file.h): an earlier file of this user at the name is replaced
// by a new file renamed over it; a FIFO of this user gets the core (a
// reader the user put there); anything else there (another user's file or
// FIFO, a link) stays as it is and the core goes to "<path>.<pid>" beside
// it, which standard error names.
// Returns 0 when the core was written, cut only by the record's length
// limit; -1 with errno when the capture failed, a write failed or the
// compressor failed (the file may then be short), ETIMEDOUT when the
// record's time limit ended the write.
int WriteCoreDumpWith(const CoreDumpParameters* params, const char* path);

// The same, to the open descriptor `fd`, which stays open.
int WriteCoreDumpToFD(const CoreDumpParameters* params, int fd);

// ---------------------------------------------------------------------------
// The policy.

// The default of an environment-backed bool flag: true when `variable` is
// unset; else its value in the flags library's bool syntax ("true", "0",
// "no", ...). A value that does not parse is reported on standard error and
// gives true.
bool BoolFromEnvironment(const char* variable);

// Saves RLIMIT_CORE; when --allow_kernel_coredumps is false, sets its soft
// limit to 0, keeping the hard limit. A failing system call is fatal.
void ApplyKernelCoreDumpPolicy();

// The limits saved by ApplyKernelCoreDumpPolicy; false before it ran.
bool GetSavedCoreLimit(struct rlimit* out);

// The core file name for the failing thread `thread_id` into `buffer` (at
// most size - 1 characters and a NUL): the pattern with "%p" as the thread
// id, "%%" as '%' and any other "%x" dropped; without a pattern "core.%05u"
// (--userspace_coredumper_file_includes_pid) or "core". Returns the length
// of the whole name, as snprintf does: a result of `size` or more means the
// buffer holds a cut name. The core-dump step passes a path's length
// (4096 bytes) and writes no core under a name that did not fit. `size`
// must be above 4.
int CoreFileName(int thread_id, char* buffer, int size);

// The failure handler's core-dump step for the fatal `signal` taken by the
// thread `thread_id` (info and context may be null); `alarm_seconds` is the
// watchdog period the handler armed, extended by --coredump_timeout while
// the core is written. Every outcome is in the raw log; nothing here ends
// the process.
void MaybeWriteCoreDump(int signal, const siginfo_t* info, void* context, int thread_id,
                        unsigned alarm_seconds);

#endif  // BASE_COREUTIL_H_
