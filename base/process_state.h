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
// InstallSignalHandlers and InvokeDebugger are still the least form start-up
// needs: with the default settings they do nothing.
//
// Thread-safety: every function may be called from any thread; the failure
// handler's side (TakeFailureCallbacks, WriteSavedFatalMessage) takes no
// lock.
#ifndef BASE_PROCESS_STATE_H_
#define BASE_PROCESS_STATE_H_

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// Start-up steps of the failure handling, still in their least form.

// Installs the failure signal handlers. With the default signal-handler
// groups this process installs none and leaves SIGHUP and SIGPIPE at their
// default actions (the request loop relies on SIGPIPE ending the process).
void InstallSignalHandlers();

// Starts the configured debugger on this process for `reason`; no debugger
// is configured in this system, so it returns at once.
void InvokeDebugger(const char* reason);

// Whether the failure signal handlers run on alternate signal stacks, so
// that each thread the thread library starts maps one of its own. True: the
// default flags install them with alternate stacks.
bool AlternateSignalStackEnabled();

// The bytes of each thread's alternate signal stack: 64 KiB rounded up to
// the page size, times the allocator property
// "dynamic_tool.stack_size_multiplier" (1 when the allocator has none).
// Computed once.
size_t AlternateSignalStackSize();

// The allocator property "dynamic_tool.stack_size_multiplier", 1 when the
// allocator reports none (or 0). Read once; thread stacks scale with it.
size_t StackSizeMultiplier();

#endif  // BASE_PROCESS_STATE_H_
