// Raw x86-64 system calls, for code that runs where the C library is out of
// reach: the thread lister and the core writer run in a process that shares
// the memory and thread-local storage of a process whose threads are all
// stopped, so a library call could take a lock a stopped thread holds, or
// be intercepted by a sanitizer's runtime, and must not touch errno.
//
//   const long fd = quorix_raw::RawSyscall(SYS_openat, AT_FDCWD, Arg(path), O_RDONLY);
//   if (quorix_raw::RawFailed(fd)) ... -fd is the error number
//
// Thread-safety: every function is a plain system call; no state.
#ifndef BASE_RAW_SYSCALL_H_
#define BASE_RAW_SYSCALL_H_

#include <fcntl.h>
#include <sys/syscall.h>

namespace quorix_raw {

// The result of the call, or -errno.
inline long RawSyscall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
                       long a5 = 0, long a6 = 0) {
  long result;
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

// Whether a RawSyscall result is an error (-4095..-1).
inline bool RawFailed(long result) { return result < 0 && result > -4096; }

// A pointer or integer as a system call argument.
template <typename T>
long Arg(T value) {
  return (long)value;
}

// open(2), retried while a signal interrupts it.
inline long RawOpenRetrying(const char* path, int flags, int mode = 0) {
  long fd;
  do {
    fd = RawSyscall(SYS_openat, AT_FDCWD, Arg(path), flags, mode);
  } while (fd == -4 /* EINTR */);
  return fd;
}

}  // namespace quorix_raw

#endif  // BASE_RAW_SYSCALL_H_
