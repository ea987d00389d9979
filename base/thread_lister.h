// The thread lister: every thread of this process stopped at once while a
// callback inspects them, and the raw descriptor helpers of the code that
// runs in such a callback.
//
//   int Inspect(void* state, int count, const pid_t* tids, va_list args) {
//     ...  // every thread in `tids` is stopped; no heap, no locks
//     ResumeAllThreads(count, tids);
//     return 0;
//   }
//   if (ListAllThreads(&state, Inspect) < 0) ... errno says why
//
// A lister process is cloned that shares this process's memory, descriptor
// table and file-system state. It attaches with ptrace to every thread it
// finds under /proc/<pid>/task (the caller's thread included), checks that
// each one shares its memory, and runs the callback with the thread ids
// while all of them are stopped. The callback must let them go
// (ResumeAllThreads) before it returns.
//
// The callback runs in the lister: it shares the caller's memory and
// thread-local storage (errno included) while every thread of the process
// is stopped, possibly holding any lock. It must not allocate, take locks or
// use library state; raw system calls and its own buffers are fine (the
// lister's stack is 64 KiB). Its result and the errno it leaves become the
// call's result and errno.
//
// Failures: -1 with errno ECHILD (the lister could not start its scan, or
// its count did not add up), EPERM (the process's main thread could not be
// stopped: it is traced already, or ptrace is forbidden), EFAULT (the
// lister, or the callback, faulted; the threads are let go and the process
// goes on) or EINVAL (the callback returned without ResumeAllThreads; the
// lister let them go itself). Threads that cannot be attached or checked
// are left out of the list. An abort in the callback kills the whole
// process. The lister dies with the thread that started it (a killed
// process leaves no lister behind holding its threads or descriptors).
//
// Thread-safety: one listing at a time per process. The calling thread
// blocks, with most signals blocked, until the listing ends. The code here
// is built without sanitizers and fortify checks: a report from them would
// abort inside the lister.
#ifndef BASE_THREAD_LISTER_H_
#define BASE_THREAD_LISTER_H_

#include <stdarg.h>
#include <sys/types.h>

#include <cstddef>

using ListAllThreadsCallBack = int (*)(void* parameter, int num_threads, const pid_t* thread_ids,
                                       va_list arguments);

// Runs `callback`(parameter, count, ids, the variable arguments) with every
// thread of the process stopped. The lister runs on a stretch of the
// caller's stack (64 KiB below its frame).
int ListAllThreads(void* parameter, ListAllThreadsCallBack callback, ...);

// The same with the lister on a mapped 64 KiB stack: the one set aside by
// ReserveListerStack when no other listing holds it, else a fresh mapping,
// else (no mapping to be had) the caller's stack as ListAllThreads does,
// unless the caller runs on its alternate signal stack, which has too
// little room (-1 with errno ENOMEM then).
int ListAllThreadsOnMappedStack(void* parameter, ListAllThreadsCallBack callback, ...);

// The same, ended after `time_limit_seconds` (0: no limit) whatever the
// callback waits for: the lister is killed, the threads go on, and the call
// returns -1 with errno ETIMEDOUT. Descriptors the callback opened stay
// open in the shared table.
int ListAllThreadsOnMappedStackWithin(unsigned time_limit_seconds, void* parameter,
                                      ListAllThreadsCallBack callback, ...);

// Maps, once per process, the stack that listings on a mapped stack take
// first (an inaccessible page below it): a failure handler that lists the
// threads (the core writer) then needs no fresh mapping, which a used-up
// address space (ulimit -v) would refuse. Called at start-up with the
// failure handlers; later calls return at once. Returns whether the
// reserve exists (false with errno set). Async-signal-safe.
bool ReserveListerStack();

// Lets the listed threads go (PTRACE_DETACH, last first). Returns whether
// any of them was stopped. For callbacks of the lister.
bool ResumeAllThreads(int num_threads, const pid_t* thread_ids);

// Raw descriptor helpers: system calls only, for code that runs while the
// threads are stopped (heap reports, leak reports). Once the end of the
// process has begun (base/logger.h: a fatal message, the exit, the heap
// check at exit), each call is made by the end's worker for other files
// (base_logging::RunForTheEnd), which the caller waits for no longer than
// a tenth of the end's bound: a report's file on a device that stopped
// answering holds the end no longer than that. A call not made in time
// fails with ETIMEDOUT (a write's bytes may still reach the file later);
// from then on, while the worker is held, every such call fails at once.
//
// Opens `path` for writing as a new file (mode 0664) by the rule of
// base/new_file.h: the files go to shared scratch directories under
// predictable names. An earlier file of this user at the name is replaced
// (a new file renamed over it); anything else there (another user's file,
// a symbolic link, a FIFO) is left alone and the open fails with EEXIST.
// Returns the descriptor, or -1 with errno set.
//
// In namespace quorix: the allocator's minimal library exports a
// RawClose(int) of its own, which a global definition here would replace
// for the allocator's calls. The global names stay usable.
namespace quorix {
int RawOpenForWrite(const char* path);
// Writes all `length` bytes, going on after short writes and EINTR.
// Returns whether every byte went out (false with errno set after an error
// or a write that wrote nothing).
bool RawWriteAll(int fd, const void* data, size_t length);
void RawClose(int fd);
}  // namespace quorix

using quorix::RawClose;
using quorix::RawOpenForWrite;
using quorix::RawWriteAll;

#endif  // BASE_THREAD_LISTER_H_
