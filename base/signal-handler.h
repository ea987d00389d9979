// Process-wide state of the failure path: which thread is handling a
// failure, and whether the process has begun to exit; and the rules that
// decide which signal handlers the process installs.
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
// Signal groups. One flag, --install_named_signal_handlers, governs every
// installer of a signal handler: the failure handlers (group "failure":
// SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP), the CPU
// profiler ("profiling"), the thread library's stack dumps ("stackdump",
// signal 30) and the ignoring of SIGHUP ("hup") and SIGPIPE ("pipe"). Each
// asks CanInstallSignalHandler(group, signal) before it installs; a handler
// someone installed before start-up is never replaced.
//
//   if (CanInstallSignalHandler("stackdump", 30)) { ... sigaction(30, ...) }
//
// Thread-safety: the failing-thread and exit-flag functions may be called
// from any thread and from a signal handler; UseAlternateSignalStack reads
// only a bool flag and is signal-safe too. The group rules read the flags
// and may be called from any thread, outside signal handlers.
#ifndef BASE_SIGNAL_HANDLER_H_
#define BASE_SIGNAL_HANDLER_H_

#include <signal.h>
#include <stddef.h>

#include <cstdint>

#include "base/commandlineflags.h"

DECLARE_V1_FLAG(bool, install_signal_handlers);
DECLARE_V1_FLAG(string, install_named_signal_handlers);
DECLARE_V1_FLAG(bool, use_alternate_stack_for_signal_handlers);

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

// Sets the exit flag as the exit begins, before any exit handler runs or
// static object is destroyed, when the calling thread is the process's
// main thread: when it calls exit() or returns from main (the C library
// ends that thread's thread_local objects first, and this registers one).
// On another thread it does nothing. Start-up calls it, so that the exit
// watcher (thread/watchdog.h) counts from the exit's start, whatever exit
// handlers a program registered after the thread library's own.
// Choice: a thread_local object of the main thread, rather than one more
// exit handler: an exit handler runs only after every one registered after
// it, and a program registers them (and static objects with destructors,
// which run in the same order) at any time. An exit() on another thread
// arms the watcher from the thread library's own exit handler, as before.
void SetProcessExitingAtMainThreadExit();

// ---------------------------------------------------------------------------
// Signal groups.

// The failure group's signals, in the order they are installed.
inline constexpr int kFailureSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGABRT,
                                          SIGBUS,  SIGTERM, SIGTRAP};

// Whether the flags enable `signal` for the group `group` (`length`
// bytes). "hup" and "pipe" start enabled whatever --install_signal_handlers
// says; every other group starts disabled and is off altogether when that
// flag is false. The items of --install_named_signal_handlers, split at ","
// without trimming, then set the answer in order: an item equal to the
// group name or to the signal's decimal number enables it, the same item
// after a "-" disables it; the last match wins.
bool SignalHandlerEnabled(const char* group, size_t length, int signal);

// The start-up check of --install_named_signal_handlers
// (REGISTER_FLAG_VALUE_CHECK): OK when each non-empty item, less one leading
// "-", is a group named above or a signal number (1 to SIGRTMAX, decimal,
// no leading zero); otherwise INVALID_ARGUMENT naming the first item that
// is neither, which would match nothing. Pure.
absl::Status CheckSignalGroups(absl::string_view items);

// SignalHandlerEnabled, and the signal's current action is the default or
// ignore (or cannot be read): nobody else has installed a handler.
bool CanInstallSignalHandler(const char* group, size_t length, int signal);

// Whether a handler for `signal` should carry SA_ONSTACK: with
// --use_alternate_stack_for_signal_handlers, for the failure signals only
// (always in a process that also hosts a Go runtime).
bool UseAlternateSignalStack(int signal);

// A three-argument signal handler.
using SignalInfoHandler = void (*)(int signal, siginfo_t* info, void* context);

// Installs `handler` for every failure signal the group rules enable and
// nobody has claimed: SA_SIGINFO, SA_NODEFER unless `infinite_loop_mode`
// (then the signal stays blocked while its handler sleeps), SA_ONSTACK per
// UseAlternateSignalStack. A failing sigaction, or a handler that another
// thread installed meanwhile, is fatal.
void InstallFailureSignalHandlers(bool infinite_loop_mode, SignalInfoHandler handler);

#endif  // BASE_SIGNAL_HANDLER_H_
