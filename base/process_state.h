// Process-wide state shared by start-up and the failure handling: the
// process-state notices, the kernel version, the debugger hook and the
// signal-handler installation.
//
// The least form start-up needs: the kernel version is read and parsed
// into its three leading numbers; InstallSignalHandlers and InvokeDebugger
// do what they do with the default settings, which is nothing here. The
// failure handling extends them here.
//
// Thread-safety: every function may be called from any thread.
#ifndef BASE_PROCESS_STATE_H_
#define BASE_PROCESS_STATE_H_

#include <cstddef>
#include <cstdint>
#include <string>

// When `state` is not null and verbose level 1 is on for this file, logs
// "Process state change notification: " + state + " " + detail (empty for a
// null detail). Returns whether a state was given.
bool LogProcessStateChange(const char* state, const char* detail);

// The running kernel's version, read once per process and kept until it
// ends.
struct KernelVersionInfo {
  // The first line of /proc/version with its newline, else the uname text.
  std::string text = "<The kernel version is not available on this platform>";
  int32_t major = -1;
  int32_t minor = -1;
  int32_t revision = -1;  // 0 when the version has two numbers only
};
const KernelVersionInfo* GetKernelVersionInfo();
const char* GetKernelVersionString();

// The worker behind GetKernelVersionInfo: the first line of `path`, or the
// uname text when `path` cannot be opened; numbers -1 (and an ERROR line)
// when the text does not parse. A failing read is fatal.
KernelVersionInfo ReadKernelVersion(const char* path);
// Reads "N.M[.R]" after the space before the first "." of `text`. False
// when there is none, fewer than two numbers, or a negative one.
bool ParseKernelVersion(const std::string& text, KernelVersionInfo* numbers);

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
