// Process-wide state shared by start-up and the failure handling: the
// failure callbacks, the saved FATAL message, the process-state notices, the
// kernel version, the debugger hook and the signal-handler installation.
//
//   int id = RegisterSafeFailureCallback(&ReportHeapFault, nullptr);
//   const KernelVersionInfo* kernel = GetKernelVersionInfo();
//
// The failing thread id and the exit flag live in base/signal-handler.h, the
// start time in base/sysinfo.h.
//
// The failure signal handler, its installation, the crash banner and the
// stack contents are here too.
//
// Thread-safety: every function may be called from any thread; the failure
// handler's side (TakeFailureCallbacks, WriteSavedFatalMessage) takes no
// lock.
#ifndef BASE_PROCESS_STATE_H_
#define BASE_PROCESS_STATE_H_

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/commandlineflags.h"
#include "base/log_entry.h"

// ---------------------------------------------------------------------------
// Failure callbacks.
//
// Functions that the failure handler runs once, in the thread that handles
// a fatal signal: the safe list early in the report (before the core dump),
// the unsafe list near its end. Registrations are never removed.

// What every callback receives, by value.
struct FailureCallbackArgs {
  int signal;
  siginfo_t* info;
  void* context;  // the ucontext_t of the signal
  void* argument;  // the registration's argument
};
using FailureCallbackFunction = void (*)(FailureCallbackArgs args);

// One registration.
struct FailureCallback {
  FailureCallbackFunction function;
  void* argument;
  int32_t id;  // 1 for the process's first registration, counting up across both lists
};

inline constexpr int kSafeFailureCallback = 1;
inline constexpr int kUnsafeFailureCallback = 0;

// Appends `function` to the safe list (`kind` == kSafeFailureCallback) or
// the unsafe list (any other kind) and returns its id. While it runs the
// list is out of its slot: a failure at that moment runs none of that
// list. The lists are kept for the life of the process (and never reported
// as leaks).
int RegisterFailureCallback(FailureCallbackFunction function, void* argument, int kind);
int RegisterSafeFailureCallback(FailureCallbackFunction function, void* argument);

// The failure handler's side: takes the list of `kind` out of its slot for
// good with one atomic exchange (null when it is empty or a registration
// holds it). A later registration starts a new list. Async-signal-safe.
const std::vector<FailureCallback>* TakeFailureCallbacks(int kind);

// ---------------------------------------------------------------------------
// The first FATAL message.

// The fatal-message hook (base_logging::SetFatalMessageHook), attached at
// static initialisation: sets the exit flag; saves the line (at most 511
// bytes, ending in "\n") for WriteSavedFatalMessage; for the first FATAL
// message of the process fills the crash record (base_logging::
// RecordCrashReason, with the thread's tracing context) and writes the
// message text to the task status file with a link to the stack
// (WriteTaskStatus).
void RecordFatalLogMessage(const base_logging::LogEntry& entry);

// Writes the saved FATAL line to standard error, when there is one. The
// failure handler calls it near the end of its report.
void WriteSavedFatalMessage();

// ---------------------------------------------------------------------------
// Process-state notices.

// The state names, in this order: "InitQuorixDone", "AppInitDone",
// "TestSuiteStart", "TestStart", "TestEnd", "TestSuiteEnd", "ShutdownBegin".
inline constexpr int kNumProcessStates = 7;
extern const char* const kProcessStateNames[kNumProcessStates];

// When `state` is not null and verbose level 1 is on for this file, logs
// "Process state change notification: " + state + " " + detail (empty for a
// null detail). Returns whether a state was given.
bool LogProcessStateChange(const char* state, const char* detail);

// ---------------------------------------------------------------------------
// The kernel version.

// The running kernel's version, read once per process and kept until it
// ends.
struct KernelVersionInfo {
  // The first line of /proc/version with its newline, else the uname text.
  std::string text = "<The kernel version is not available on this platform>";
  int32_t major = -1;
  int32_t minor = -1;
  int32_t revision = -1;  // 0 when the version has two numbers only
  // The numbers after "#": "#N" gives N and 0, "#N.M" N and M; "#DEV" or
  // "#gg..." (a developer build) 0 and -1; -1 and -1 without a "#".
  int32_t patch_major = -1;
  int32_t patch_minor = -1;
};
const KernelVersionInfo* GetKernelVersionInfo();
const char* GetKernelVersionString();

// The worker behind GetKernelVersionInfo: the first line of `path`, or the
// uname text when `path` cannot be opened; numbers -1 (and an ERROR line)
// when the text does not parse. A failing read is fatal.
KernelVersionInfo ReadKernelVersion(const char* path);
// Reads "N.M[.R]" after the space before the first "." of `text`, and the
// patch numbers after the first "#" behind it. False when there is no
// version, fewer than two numbers, a negative one, or a "#" followed by
// something else than a number or a developer mark (logged at ERROR).
bool ParseKernelVersion(const std::string& text, KernelVersionInfo* numbers);

// ---------------------------------------------------------------------------
// The failure signal handler and its installation.
//
// Start-up calls InstallSignalHandlers once: SIGHUP and SIGPIPE are ignored,
// the main thread gets its alternate signal stack, and FailureSignalHandler
// (or, with --infinite_loop_on_signal, InfiniteLoopSignalHandler) becomes
// the handler of every failure signal the group rules enable
// (base/signal-handler.h). A fatal signal, a failed check or a FATAL log
// message then ends in one crash report:
//
//   *** SIGSEGV (@0x10) received by PID 4242 (TID 4242) on cpu 3; stack trace: ***
//   PC: @ ...                                 } standard error
//       @ ...                                 }
//   the safe failure callbacks
//   the core-dump step (base/coreutil.h)
//   the banner and the trace once more, the CPU registers, the stack
//   contents and the final hook's output     } the log files
//   the unsafe failure callbacks, "Killed by signal 11!" in the task status
//   file, and death by the very same signal.
//
// The part before the core-dump step (the safe phase) allocates nothing and
// takes no lock; the rest may, accepting that it can fail when the heap or
// a lock is what broke. An alarm (--alarm_on_failure) turns a report that
// hangs into a SIGABRT. Only the first thread to enter reports; a fault in
// the reporting thread ends the process at once, a fault in another thread
// puts that thread to sleep until the report is over.

// Whether the report leaves out the registers, the stack contents and the
// final hook; the timeout granted to the final hook; whether the handler
// writes "Signal handler completed" to standard error before it re-raises
// the signal (for tests); whether the failure signals get the infinite-loop
// handler instead.
DECLARE_V1_FLAG(bool, suppress_failure_output);
DECLARE_V1_FLAG(int32, stacktrace_timeout);
DECLARE_V1_FLAG(bool, test_indicate_sighandler_done);
DECLARE_V1_FLAG(bool, infinite_loop_on_signal);

// Ignores SIGXFSZ unless a handler was installed before start-up (or the
// signal was ignored already), so that a write past the file-size limit
// (RLIMIT_FSIZE, `ulimit -f`) fails with EFBIG like any other failed write
// instead of killing the process: a save replies with its failure, a log
// file stops growing. Called by start-up first of all, before anything
// writes a file or a stream. The failure signals keep their own handler.
void IgnoreFileSizeLimitSignal();

// Installs the signal handlers; called once by start-up on the main thread,
// after the flags are parsed and the kernel core-dump policy is applied.
// Failing to map or register the alternate stack is fatal.
void InstallSignalHandlers();

// The process's handler for the failure signals (SA_SIGINFO). `info` may be
// null; `context` is the ucontext_t the kernel passed.
void FailureSignalHandler(int signal, siginfo_t* info, void* context);

// The SIGALRM handler the failure handler arms: marks the process as
// exiting and ends it by SIGABRT with its default action.
void AbortOnFailureAlarm(int signal);

// The failure handler under --infinite_loop_on_signal: writes the banner and
// the trace, then sleeps forever ("Sleeping for you to attach to me.") so
// that a debugger can be attached. Records nothing and never returns.
void InfiniteLoopSignalHandler(int signal, siginfo_t* info, void* context);

// The final hook: called by the failure handler with the signal context
// near the end of the report (unless --suppress_failure_output), with the
// alarm extended by --stacktrace_timeout. Initially
// DumpAddressMapOnFailure (base/examine_stack.h), which logs the memory
// map; the thread library replaces it by its dump of all threads' stacks.
// Any module may set it before a failure; the handler reads it once, when it
// calls it. SetFailureFinalHook returns the hook it replaces.
using FailureFinalHook = void (*)(const ucontext_t* context);
FailureFinalHook SetFailureFinalHook(FailureFinalHook hook);
FailureFinalHook GetFailureFinalHook();

// ---------------------------------------------------------------------------
// The crash banner and the stack contents. Both are async-signal-safe: fixed
// stack buffers and absl's formatting, nothing allocated.

// The smallest buffer FormatFailureBanner accepts.
inline constexpr int kFailureBannerSize = 250;

// Writes into `buffer` (at least kFailureBannerSize bytes) the banner
//   "*** <name><detail> received by PID <pid> (TID <tid>)< on cpu N>< from
//   PID P>; stack trace: ***\n"
// ("stack trace: " only when `with_trace_text`; the CPU part only when
// `cpu` is not -1) and returns its length. The detail, when `info` is not
// null: the fault address " (@0x...)" for SIGILL, SIGTRAP, SIGBUS, SIGFPE
// and SIGSEGV, " STACK OVERFLOW" instead for a SIGSEGV just below the
// calling thread's stack, a hint instead of the address for a general
// protection fault (SIGSEGV without an address); the sender " from PID P"
// for every other signal but SIGIO.
int FormatFailureBanner(char* buffer, int signal, const siginfo_t* info, bool with_trace_text,
                        int cpu);

// Writes into `out` the words of the stack around the stack pointer of
// `context` (not null): the mis-aligned-stack warning, the stack-overflow
// box when the fault lies just below the stack, and, when `print_contents`,
// "--- Stack contents: ---", the stack boundaries and up to 56 words from
// 128 bytes below the stack pointer, four to a line. Words outside the
// calling thread's stack bounds, or that cannot be read, end the dump.
void DumpStackContents(bool print_contents, const ucontext_t* context, int signal,
                       const siginfo_t* info, std::ostream* out);

// ---------------------------------------------------------------------------
// The debugger on failure.
//
// A developer can have the process start a debugger on itself: at start-up
// (InvokeDebugger("InitQuorix")) and when a fatal signal arrives
// (InvokeDebugger("FailureSignalHandler"), before the failure alarm is
// armed). The command comes from --debugger_command or, at a fatal signal
// only and when the flag is empty, from $QUORIX_DEBUG_ON_FAILURE (the
// command is then "<value> %f %p"). It runs as `/bin/sh -c <command>` in a
// child, with the tokens replaced:
//
//   %f  /proc/<pid>/exe      %p  <pid>      %w  the invoker's name
//   %%  a single "%"
//
//   --debugger_command='gdb -p %p %f'
//
// Unless the command contains "INVOKE_DEBUGGER_WAIT_FOR_ATTACH=0", the
// process then waits: when standard input is not a terminal it first stops
// itself (SIGSTOP) once the shell runs, so that the debugger finds it where
// it was; then it polls every 100 ms until a tracer is attached or the
// command has ended. A command that fails (a bad token, an exec that fails,
// a non-zero exit) leaves 60 seconds to attach by hand. A debugger that
// never attaches while its command keeps running makes the wait endless: a
// developer's option, not for production.
//
// Everything on the handler's side is async-signal-safe: the command is an
// immutable copy behind an atomic pointer, the child is made by the raw
// fork system call and every notice is a raw write.

// Runs the configured debugger for `invoker_name` ("InitQuorix",
// "FailureSignalHandler") and returns when the wait is over; returns at once
// when no command applies. A null invoker is a fatal check.
void InvokeDebugger(const char* invoker_name);

// Starts `command` for `invoker` as described above and waits.
void RunDebuggerCommand(const char* invoker, const char* command);

// The size of the command buffers, NUL included.
inline constexpr int kDebuggerCommandSize = 1024;

// Replaces the tokens of the NUL-terminated text in `buffer`
// (kDebuggerCommandSize bytes) in place, scanning from the start; the scan
// goes on after the first character of a replacement (replacements hold no
// "%", so nothing is expanded twice). Returns false, with the text partly
// expanded, on a trailing "%" ("Unexpected trailing '%'" on standard error),
// an unknown token ("Unknown token '%q'") or a result longer than
// kDebuggerCommandSize - 1 bytes (checked before any byte moves).
// Async-signal-safe.
bool ExpandDebuggerCommand(char* buffer, const char* pid_text, const char* invoker);

// The start-up check of --debugger_command (REGISTER_FLAG_VALUE_CHECK):
// OK for a command of at most kDebuggerCommandSize - 1 bytes that the rule
// of verifiable builds below allows; otherwise INVALID_ARGUMENT saying which
// rule it breaks. Tokens are judged when the command runs. Thread-safe.
absl::Status CheckDebuggerCommand(absl::string_view command);

// The update callback of --debugger_command: publishes a copy of the new
// value for InvokeDebugger. A value of kDebuggerCommandSize bytes or more is
// fatal, and so is a command outside the allowed pattern in a verifiable
// build running as a cluster task.
void UpdateDebuggerCommand();

namespace base::internal {
// Whether `command` is one that a verifiable build running as a cluster
// task may run: words separated by single spaces, each either an exact word
// of the remote debugging agent's list or "--option=value" for one of its
// options, the value (less one pair of enclosing double quotes) empty or
// made of letters, digits and "%_:-./".
bool DebuggerCommandFollowsAllowedPattern(std::string_view command);
}  // namespace base::internal

// Whether the failure signal handlers run on alternate signal stacks, so
// that each thread the thread library starts maps one of its own:
// --install_signal_handlers, a non-empty --install_named_signal_handlers and
// --use_alternate_stack_for_signal_handlers.
bool AlternateSignalStackEnabled();

// The bytes of each thread's alternate signal stack: 64 KiB rounded up to
// the page size, times the allocator property
// "dynamic_tool.stack_size_multiplier" (1 when the allocator has none),
// times 2 in a program built with a sanitizer. Computed once.
size_t AlternateSignalStackSize();

// The allocator property "dynamic_tool.stack_size_multiplier", 1 when the
// allocator reports none (or 0). Read once; thread stacks scale with it.
size_t StackSizeMultiplier();

#endif  // BASE_PROCESS_STATE_H_
