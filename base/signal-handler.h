// Process-wide state of the failure path: which thread is handling a
// failure, and whether the process has begun to exit.
//
//   if (IsFailingThread()) ...        // in a dump: use static buffers
//   std::atexit(SetProcessExiting);   // the thread library's exit hook
//   while (!IsProcessExiting()) ...   // its exit watcher
//
// The failing thread id moves once from -1 to the kernel thread id of the
// first thread that enters the failure handler and is never reset; the exit
// flag moves once from false to true. Both are single atomic words, read
// and written without locks.
//
// Thread-safety: every function may be called from any thread and from a
// signal handler.
#ifndef BASE_SIGNAL_HANDLER_H_
#define BASE_SIGNAL_HANDLER_H_

#include <cstdint>

#include "base/commandlineflags.h"

// Whether the failure handler arms an alarm while it writes its report, so
// that a report stuck in a loop still ends the process. A legacy flag: its
// value is a plain byte that a signal handler may read.
DECLARE_V1_FLAG(bool, alarm_on_failure);

// The failing thread id is -1 until a thread claims it.
inline constexpr int32_t kNoFailingThread = -1;

// Claims the failure report for the thread `tid` with one compare-and-swap
// from -1. Returns the id found: -1 when this call claimed it, else the id
// of the thread that did (possibly `tid` itself, on re-entry).
int32_t ClaimFailingThread(int32_t tid);

// The failing thread id: -1 while no thread has claimed it.
int32_t FailingThreadId();

// Whether the calling thread is the one that claimed the failure report.
bool IsFailingThread();

// The exit-has-begun flag: set by the thread library's exit hook, the
// fatal-message hook and the failure handler's alarm; never cleared.
void SetProcessExiting();
bool IsProcessExiting();

#endif  // BASE_SIGNAL_HANDLER_H_
