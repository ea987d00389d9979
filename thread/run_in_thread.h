// Running a short function on another live thread, inside a handler of the
// stack-dump signal (30) on that thread, and waiting for it with a timeout.
// The thread dumps (thread/thread_dump.h) and the watchdogs
// (thread/watchdog.h) capture other threads' stacks this way.
//
//   void Capture(void* out, const ucontext_t* context, const LiveThread* self) { ... }
//   thread::ForEachLiveThread([&](const LiveThread& t) {
//     if (!thread::RunInThread(&t, &Capture, &record, /*timeout_ms=*/1000)) ++failures;
//   });
//
// The signal handler is installed once per process (SetUpStackDumpSignal,
// which the first Thread::Start calls) when the signal group "stackdump"
// may take signal 30 (base/signal-handler.h); without it every run fails at
// once. The function runs in a signal handler: it must be
// async-signal-safe and must not allocate.
//
// A target that blocks signal 30, has exited or does not answer within the
// timeout is a failure (false), never a hang. A handler that runs after its
// caller gave up finds no function and only posts the semaphore, which the
// next caller absorbs. While a caller holds the lock shared with the
// handler it blocks signal 30 itself, so a late signal aimed at the caller
// waits until the lock is free.
//
// Thread-safety: one run at a time (a process-wide mutex); RunInThread waits
// for it, TryRunInThread (for failure handlers) gives up when it is busy.
#ifndef THREAD_RUN_IN_THREAD_H_
#define THREAD_RUN_IN_THREAD_H_

#include <ucontext.h>

#include "absl/base/attributes.h"

class LiveThread;

namespace thread {

// The signal that carries the requests.
inline constexpr int kStackDumpSignal = 30;

// Runs on the target thread in the signal handler, with the handler's user
// context and the target's record.
using RunInThreadFunction = void (*)(void* argument, const ucontext_t* context,
                                     const LiveThread* self);

// Installs the handler of signal 30, once per process; later calls return
// at once. Returns whether the handler is installed.
bool SetUpStackDumpSignal();

// Whether the handler is installed (false before SetUpStackDumpSignal).
bool StackDumpSignalInstalled();

// Runs `function` on the thread of `target` and waits up to `timeout_ms`
// for it. Returns whether it ran. REQUIRES: `target` stays registered for
// the call (a registry walk pins it).
bool RunInThread(const LiveThread* target, RunInThreadFunction function, void* argument,
                 int timeout_ms);
// The same, but returns false at once when another run is in progress.
bool TryRunInThread(const LiveThread* target, RunInThreadFunction function, void* argument,
                    int timeout_ms);

// Walks the registry (thread/live_thread.h) and runs `function` on every
// thread that `filter` accepts (every thread when null). Returns the number
// of threads on which it did not run.
int RunOnMatchingThreads(bool (*filter)(const LiveThread& thread, void* argument),
                         void* filter_argument, RunInThreadFunction function, void* argument,
                         int timeout_ms);

namespace internal {
// Tests only: `hook` runs in the caller of RunInThread each time it holds
// the lock shared with the handler (null: none).
void SetLockedSectionHookForTesting(void (*hook)());
}  // namespace internal

}  // namespace thread

#endif  // THREAD_RUN_IN_THREAD_H_
