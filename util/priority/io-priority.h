// SetIoPriority: sets the Linux I/O scheduling priority of a process or, given
// a thread id, of that thread.
//
//   SetIoPriority(gettid(), /*io_class=*/2, /*level=*/7, /*hint=*/0);
//
// The value handed to the kernel is (io_class << 13) | (hint << 3) | level:
// class 0 none, 1 real-time, 2 best-effort, 3 idle; level 0 (highest) to 7;
// hint 0 to 1023 (kernels without hint support refuse a non-zero one).
//
// Thread-safety: may be called from any thread.
#ifndef UTIL_PRIORITY_IO_PRIORITY_H_
#define UTIL_PRIORITY_IO_PRIORITY_H_

#include <cstdint>

// Returns true when the kernel took the priority. An argument out of range
// (compared as unsigned, so a negative one is too) is refused with an ERROR
// line and no system call; a refusal by the kernel is a WARNING line with
// the system's error text (and, for a best-effort class with a hint, a
// second WARNING that the kernel may not support hints). The first 32
// successes of the process are logged at INFO. Never ends the process.
bool SetIoPriority(int32_t pid, int32_t io_class, int32_t level, int32_t hint);

#endif  // UTIL_PRIORITY_IO_PRIORITY_H_
