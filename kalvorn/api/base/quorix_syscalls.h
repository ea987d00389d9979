// The production kernel's extended system calls (qsyscalls).
//
// The production kernel offers a block of extra system calls beyond the
// standard Linux ones: the SwitchTo thread switch, switch-to groups, the UMCG
// calls and a few others. The kernel announces the number of the block's
// first call in auxiliary-vector entry 1024; call i is system call base + i,
// and call 0 asked with argument i answers call i's version (major << 16 |
// minor, negative when absent). The set-up finds the block, checks each
// call's version against the version the program requires (which the
// environment can raise, lower or disable), and records once per process
// whether each call is usable. The wrappers below return -ENOSYS (-38) for a
// call that is not; on a standard kernel that is every call, and their users
// fall back on standard mechanisms.
//
// Environment, read once at set-up:
//   KALVORN_API_QUORIX_SYSCALLS_DISABLE: a value whose first character is
//     "1" disables every call.
//   KALVORN_API_QUORIX_SYSCALLS_REQUIRE_VERSION: triplets "call,major,minor"
//     separated by ":" (no ":" at the end), at most 510 characters. -1 as
//     major or minor disables the call; "-1,-1,-1", only as the first
//     triplet, disables every call; calls above 32 are ignored. A malformed
//     list ends the process with a raw fatal check when the set-up runs.
//   The built-in minimums (call 1: 1.4, call 9: 1.0, call 10: 2.0) are
//   applied after the list, to calls it does not disable.
//
// Every kernel access goes through the kernel backend
// (kalvorn/api/base/kernel_backend.h).
//
// Thread-safety: any thread. The set-up runs once under a call-once (first
// users wait for it); the table is read-only and read without locks
// afterwards.
#ifndef KALVORN_API_BASE_QUORIX_SYSCALLS_H_
#define KALVORN_API_BASE_QUORIX_SYSCALLS_H_

#include <cstdint>

namespace kalvorn {

// Calls 0 to 32 exist in the table.
inline constexpr int kExtendedCallCount = 33;

// The usability of one call.
enum ExtendedCallState : int32_t {
  kExtendedCallNotProbed = 0,
  kExtendedCallUnusable = 1,
  kExtendedCallUsable = 2,
};

// Runs the set-up if it has not run yet in this process; returns when the
// table is final.
void ExtendedCallsInit();

// Whether call `call` is usable and the kernel reports it at major version
// `major` with a minor version of at least `minor`. False for calls outside
// 0..32, for calls that are not usable and when the block is absent. Asks
// the kernel for the call's version on every call; runs the set-up first.
bool ExtendedCallAvailable(int call, int major, int minor);

// Whether the kernel reports call 0 at major version 0; false when the block
// is absent or disabled.
bool ExtendedCallsMajorZero();

// The state of call `call` (runs the set-up first). Calls outside 0..32
// are unusable.
ExtendedCallState GetExtendedCallState(int call);

// The version the program requires of `call` after the set-up (major << 16
// | minor; -1 when disabled). For tests and diagnostics. REQUIRES: 0 <= call
// < kExtendedCallCount.
int32_t ExtendedCallRequiredVersion(int call);

// The wrappers: each checks its call's state (running the set-up when it has
// not run), returns -38 when the call is not usable, and otherwise issues the
// call with its arguments unchanged and returns the kernel's raw result: 0 or
// more on success, a negative error number on failure. They never retry.

// Call 1, SwitchTo: (operation, target handle, flags, time-out, 0, 8).
long QsyscallSwitchTo(int operation, uint64_t target, int flags, uint64_t timeout);
// Call 2: stores the calling thread's SwitchTo handle in *handle. Unlike the
// others this one returns -1 with errno set on failure (ENOSYS when the
// call is not usable), as the C library's syscall() does.
long QsyscallGetSwitchToHandle(uint64_t* handle);
// Switch-to groups.
long QsyscallSwgCreate();                                           // call 6
long QsyscallSwgAdd(int32_t fd);                                    // call 7
long QsyscallSwgLeave();                                            // call 8
long QsyscallSwgRunMember(uint64_t member, int32_t* status);        // call 9
long QsyscallSwgWaitForMember(int32_t fd);                          // call 11
long QsyscallSwgRequeueWaiter(int32_t fd, uint64_t member);         // call 12
long QsyscallSwgRequeue(int32_t fd, uint64_t member, int32_t status);  // call 14
long QsyscallSwgDestroy(int32_t fd);                                // call 15
long QsyscallSwgCreateV2(uint64_t argument);                        // call 27
long QsyscallSwgPollWait(int32_t fd, const void* signal_mask, uint64_t mask_size);  // call 28
long QsyscallSwgSettle(int32_t fd, uint64_t member);                // call 29
// Call 31, UMCG: (flags, operation, next thread id, absolute time-out,
// events pointer, event count).
long QsyscallUmcg(uint32_t flags, uint32_t operation, int32_t next_tid, uint64_t abs_timeout,
                  uint64_t* events, int32_t event_count);

}  // namespace kalvorn

#endif  // KALVORN_API_BASE_QUORIX_SYSCALLS_H_
