// The UMCG calls (user-managed concurrency groups) of the production kernel:
// thin wrappers of extended call 31 through which the UMCG fiber domain
// (umcg_domain.h) registers its server and worker threads, lets a server run
// one worker at a time on its CPU by context-switching into it, and learns
// from the kernel what its workers did (blocked, woke, waited, exited, timed
// out, were preempted).
//
//   thread::internal::UmcgRegisterServer();
//   uint64_t event[2];
//   if (!thread::internal::UmcgSwitchToForEvent(worker_tid, event, 1)) {
//     switch (event[0] & thread::internal::kUmcgEventTypeMask) { ... }
//   }
//
// Every wrapper first asks whether call 31 is usable
// (kalvorn/api/base/quorix_syscalls.h, which runs the set-up once); where it
// is not, the call fails with ENOSYS without entering the kernel. The
// wrappers set errno from the kernel's negative result themselves. Results
// that no correct caller can see (ENOSYS included, so every wrapper is fatal
// where the kernel lacks the call) end the process with a fatal check;
// time-outs, interrupted calls and the EAGAIN of UmcgWakeServer are not
// failures.
//
// Worker ids are the worker objects' addresses: multiples of 8, so that an
// event word carries the id in its high bits and the type in its low bits
// (the domain allocates workers on 32-byte boundaries and keeps the low 5
// bits for the type).
//
// Thread-safety: no state and no locks; each wrapper acts on the calling
// thread.
#ifndef THREAD_FIBER_INTERNAL_UMCG_H_
#define THREAD_FIBER_INTERNAL_UMCG_H_

#include <cstdint>

namespace thread::internal {

// The operations of sys_umcg.
inline constexpr uint32_t kUmcgRegisterWorker = 1;
inline constexpr uint32_t kUmcgRegisterServer = 2;
inline constexpr uint32_t kUmcgUnregister = 3;
inline constexpr uint32_t kUmcgWake = 4;
inline constexpr uint32_t kUmcgWait = 5;
inline constexpr uint32_t kUmcgCtxSwitch = 6;

// The flags of a wait that goes on after an interrupted call.
inline constexpr uint32_t kUmcgWaitContinue = 1;

// Event words: worker id above the low 5 bits, type in them; 0 ends an
// array.
inline constexpr uint64_t kUmcgEventTypeMask = 31;
enum UmcgEventType : uint64_t {
  kUmcgEventBlock = 1,
  kUmcgEventWake = 2,
  kUmcgEventWait = 3,
  kUmcgEventExit = 4,
  kUmcgEventTimeout = 5,
  kUmcgEventPreempt = 6,
};

// sys_umcg as the C library's syscall() would offer it: 0 or more on
// success; -1 with errno set on failure (ENOSYS when call 31 is not usable).
long sys_umcg(uint32_t flags, uint32_t operation, int32_t next_tid, uint64_t abs_timeout,
              uint64_t* events, int32_t event_count);

// The calling thread becomes a worker with id `umcg_worker_id`. Fatal when
// the id is not a multiple of 8 (before any call) or the call fails.
void UmcgRegisterWorker(uint64_t umcg_worker_id);
// The calling thread becomes a server. Fatal when the call fails.
void UmcgRegisterServer();
// The calling thread stops being a worker or server. Fatal when it fails.
void UmcgUnregister();

// Wakes an idle server: true when the call succeeded, false on EAGAIN (no
// server idle). Any other failure, ENOSYS included, is fatal: the call
// cannot go away once the domain uses it, and a false would make callers
// that retry at once spin.
bool UmcgWakeServer();

// The caller waits until resumed (false) or until the absolute time-out
// `abs_timeout` in nanoseconds passes (true; 0 = none). An interrupted wait
// goes on with the continue flag until it ends either way.
bool UmcgWait(uint64_t abs_timeout);
// As UmcgWait for a server: the kernel writes up to `event_count` - 1
// events into `events`, ending with a 0 word. Fatal when `event_count` is
// below 2 (before any call).
bool UmcgWaitForEvents(uint64_t abs_timeout, uint64_t* events, int32_t event_count);
// Waits with `tid` as the next thread, repeated while interrupted.
void UmcgWaitFor(int32_t tid);
// Context-switches to the worker `tid` and waits: false when resumed, true
// at `abs_timeout`. An interrupted switch goes on as an interrupted wait.
bool UmcgSwitchTo(int32_t tid, uint64_t abs_timeout);
// As UmcgSwitchTo without time-out, for a server: the kernel writes the
// worker's next event into `event` (`event_count` entries).
bool UmcgSwitchToForEvent(int32_t tid, uint64_t* event, int32_t event_count);

}  // namespace thread::internal

#endif  // THREAD_FIBER_INTERNAL_UMCG_H_
