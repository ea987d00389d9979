// Facts about this process and readers of the kernel's /proc files.
//
//   std::string status;
//   if (ReadProcFileToString("/proc/%d/status", 0, 4096, &status) < 0) ...
//   if (IsBeingTraced()) ...  // a debugger is attached
//
// Paths are formatted with FormatProcPath (base/proc_maps.h): the format takes
// the process id twice, 0 means this process, and `--procfs_prefix` goes in
// front of every "/proc" path. The direct questions about this process
// (GetSeccompMode, IsBeingTraced) read the real /proc/self/status.
//
// Thread-safety: every function may be called from any thread.
// ScanProcFile counts its failures under a mutex; none of these may be
// called from a signal handler.
#ifndef BASE_SYSINFO_H_
#define BASE_SYSINFO_H_

#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"

// Stores the current time as the process start time (start-up does, once).
void RecordProcessStartTime();

// The stored start time; absl::InfinitePast() before RecordProcessStartTime.
absl::Time GetProcessStartTime();

// The process id (getpid).
pid_t GetPid();

// The calling thread's kernel id (gettid). Async-signal-safe: one system call.
pid_t GetTid();

// Opens the formatted path read-only with OpenRegularFileForReading (a named
// pipe, a device or anything else but a regular file is refused without
// waiting). Returns the descriptor, or -1; a failure is written as a raw INFO line when verbose
// level 2 is on for this file.
int OpenProcFile(const char* path_format, int pid);

// Reads at most `max_size` bytes of the file into `*output`, which ends up
// holding exactly what was read. Returns that count, or -1 (and an empty
// `*output`) when the file cannot be opened or read. A null `output` is
// fatal.
int ReadProcFileToString(const char* path_format, int pid, size_t max_size,
                         std::string* output);

// Reads at most `max_size` - 1 bytes of the file into `buffer` and ends
// them with a NUL (a read that fills all `max_size` bytes drops the last).
// Returns the length of the text, or -1 (and an empty text). A null
// `buffer` or a `max_size` below 1 is fatal.
int ReadProcFileToBuffer(const char* path_format, int pid, char* buffer, int max_size);

// Scans `file` line by line for the first line that
// sscanf(line, keyword + " " + format + "\n", arguments...) converts one
// item of. Without a format (null), the rest of the keyword's line is
// captured into the one argument, a char buffer of at least 4,096 bytes.
// Returns false when no line matched; the first three failures of each
// keyword are logged at ERROR ("<keyword>: not found", unless
// `quiet_if_missing`, or "<keyword>: Error while reading: ...").
bool ScanProcFile(FILE* file, const char* keyword, const char* format, va_list arguments,
                  bool quiet_if_missing);
bool ScanProcFile(FILE* file, bool quiet_if_missing, const char* keyword, const char* format,
                  ...);

// Whether seccomp filtering is on for this process: the "Seccomp:" value of
// /proc/self/status is not 0, or the file cannot be opened.
bool GetSeccompMode();

// Whether a tracer (a debugger, strace) is attached: the "TracerPid:" value
// of /proc/self/status is not 0.
bool IsBeingTraced();

// The system's text for `error` followed by " [" + error + "]".
std::string StrErrorWithCode(int error);

namespace sysinfo_internal {
// The TracerPid value of a status file's text, or -1 when it has none.
long TracerPidFromStatus(absl::string_view status);
}  // namespace sysinfo_internal

#endif  // BASE_SYSINFO_H_
