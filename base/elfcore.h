// The body of the process's own core writer (the entry points are in
// base/coreutil.h): the capture of every stopped thread's registers and of
// the process notes, the byte sinks the core goes through, and the ELF core
// file itself with its choice and order of mappings.
//
// Everything here runs in the thread lister's process (base/thread_lister.h)
// while every thread of the process is stopped: it shares their memory,
// descriptors and thread-local storage. No heap, no locks, raw system
// calls; built without sanitizers and fortify checks in every tree.
// Diagnostics go to standard error as "base/elfcore.cc:<line> <message>".
#ifndef BASE_ELFCORE_H_
#define BASE_ELFCORE_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace core_internal {

// The calling thread's registers as the entry point saw them: the 27
// general registers in user_regs_struct order, then its errno and thread id.
struct RegisterSnapshot {
  uint64_t registers[27];
  int32_t saved_errno;
  int32_t thread_id;
};
static_assert(sizeof(RegisterSnapshot) == 224);

// Indices into RegisterSnapshot::registers (user_regs_struct order).
inline constexpr int kRegRbp = 4;
inline constexpr int kRegRax = 10;
inline constexpr int kRegOrigRax = 15;
inline constexpr int kRegRip = 16;
inline constexpr int kRegRsp = 19;
inline constexpr int kRegFsBase = 21;
inline constexpr int kRegGsBase = 22;

// The thread lister's callback that writes the core: `parameter` is the
// RegisterSnapshot, the further arguments are (const CoreDumpParameters*,
// const char* path or null, int descriptor or -1, const char* $PATH or null).
// Returns 0, or -1 with errno.
int WriteCoreWhileStopped(void* parameter, int num_threads, const pid_t* thread_ids,
                          va_list arguments);

// Copies `length` bytes at `address` of this process into `buffer` without
// risking a fault: the bytes go through the pipe `pipe_fds` (read end,
// write end), and the kernel reports EFAULT for an unreadable address
// instead of faulting. True when every byte was copied. `length` must fit
// in the pipe (at most 4096 here).
bool ReadMemoryViaPipe(const void* address, void* buffer, size_t length, const int pipe_fds[2]);

}  // namespace core_internal

#endif  // BASE_ELFCORE_H_
