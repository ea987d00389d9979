#include "base/process_state.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/config.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/debugging/internal/address_is_readable.h"
#include "absl/debugging/internal/examine_stack.h"
#include "absl/debugging/stacktrace.h"
#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "base/allocator_properties.h"
#include "base/auxiliary/task_status.h"
#include "base/build_info.h"
#include "base/context.h"
#include "base/coredump_flags.h"
#include "base/coreutil.h"
#include "base/examine_stack.h"
#include "base/heap-checker.h"
#include "base/init_quorix_flags.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "base/logging.h"
#include "base/out_of_memory_reserve.h"
#include "base/signal-handler.h"
#include "base/sysinfo.h"
#include "base/thread_lister.h"
#include "base/thread_stack.h"
#include "base/vlog_is_on.h"

// ---------------------------------------------------------------------------
// Failure callbacks.

namespace {

using CallbackList = std::vector<FailureCallback>;

// The two slots: [0] unsafe, [1] safe. The failure handler only exchanges
// them, so a registration stuck in another thread can never block it.
std::atomic<CallbackList*> g_callback_slots[2] = {};
ABSL_CONST_INIT absl::Mutex g_registration_mu(absl::kConstInit);
int32_t g_last_callback_id ABSL_GUARDED_BY(g_registration_mu) = 0;

std::atomic<CallbackList*>& Slot(int kind) {
  return g_callback_slots[kind == kSafeFailureCallback ? 1 : 0];
}

}  // namespace

int RegisterFailureCallback(FailureCallbackFunction function, void* argument, int kind) {
  absl::MutexLock lock(&g_registration_mu);
  std::atomic<CallbackList*>& slot = Slot(kind);
  CallbackList* list = slot.exchange(nullptr, std::memory_order_acq_rel);
  // Nothing else refers to a list taken out of its slot: it must not look
  // like a leak.
  if (list == nullptr) list = quorix::IgnoreLeak(new CallbackList);
  const int32_t id = ++g_last_callback_id;
  list->push_back(FailureCallback{function, argument, id});
  slot.store(list, std::memory_order_release);
  return id;
}

int RegisterSafeFailureCallback(FailureCallbackFunction function, void* argument) {
  return RegisterFailureCallback(function, argument, kSafeFailureCallback);
}

const std::vector<FailureCallback>* TakeFailureCallbacks(int kind) {
  return Slot(kind).exchange(nullptr, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// The first FATAL message.

namespace {

// The saved line: written without a lock, since after a FATAL message the
// process is about to abort; the last writer wins.
constexpr size_t kSavedMessageSize = 512;
char g_saved_message[kSavedMessageSize];
size_t g_saved_message_length = 0;
std::atomic<bool> g_saved_message_set{false};
std::atomic<bool> g_first_fatal_seen{false};

const bool g_fatal_hook_attached = [] {
  base_logging::SetFatalMessageHook(&RecordFatalLogMessage);
  return true;
}();

}  // namespace

void RecordFatalLogMessage(const base_logging::LogEntry& entry) {
  SetProcessExiting();
  const absl::string_view line = entry.text_message_with_prefix();
  size_t length = std::min(line.size(), kSavedMessageSize - 1);
  std::memcpy(g_saved_message, line.data(), length);
  if (length == 0 || g_saved_message[length - 1] != '\n') g_saved_message[length++] = '\n';
  g_saved_message_length = length;
  g_saved_message_set.store(true, std::memory_order_release);

  if (g_first_fatal_seen.exchange(true, std::memory_order_acq_rel)) return;
  // The execution context's tracing: its tracer has no description of its
  // own, so a traced context is described by its trace ids.
  char tracing_context[base_logging::CrashReason::kMaxTracingContext + 1] = {};
  if (const base::Context* context = base::Context::CurrentOrNull();
      context != nullptr && context->tracer() != nullptr) {
    const base::TraceContext& trace = context->trace_context();
    std::snprintf(tracing_context, sizeof(tracing_context), "rpc_id=%016llx global_id=%016llx",
                  static_cast<unsigned long long>(trace.rpc_id),
                  static_cast<unsigned long long>(trace.global_id));
  }
  const absl::string_view message = entry.text_message_with_newline();
  // Leaves out this hook's own frame.
  base_logging::RecordCrashReason(entry.source_filename(), entry.source_line(), message,
                                  tracing_context, 1);
  WriteTaskStatus(message.data(), message.size(), /*with_stack_link=*/true);
}

void WriteSavedFatalMessage() {
  if (!g_saved_message_set.load(std::memory_order_acquire)) return;
  // Within a copy's bound, as every line the report writes there.
  WriteToStderr(absl::string_view(g_saved_message, g_saved_message_length));
}

// ---------------------------------------------------------------------------
// Process-state notices.

const char* const kProcessStateNames[kNumProcessStates] = {
    "InitQuorixDone", "AppInitDone", "TestSuiteStart", "TestStart",
    "TestEnd",        "TestSuiteEnd", "ShutdownBegin"};

bool LogProcessStateChange(const char* state, const char* detail) {
  if (state == nullptr) return false;
  VLOG(1) << "Process state change notification: " << state << " "
          << (detail == nullptr ? "" : detail);
  return true;
}

// ---------------------------------------------------------------------------
// The kernel version.

bool ParseKernelVersion(const std::string& text, KernelVersionInfo* numbers) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  const size_t space = text.rfind(' ', dot);
  if (space == std::string::npos) return false;
  int major = -1, minor = -1, revision = -1;
  const int converted = sscanf(text.c_str() + space + 1, "%d.%d.%d", &major, &minor, &revision);
  if (converted < 2 || major < 0 || minor < 0) return false;
  if (converted == 2) {
    revision = 0;
  } else if (revision < 0) {
    return false;
  }
  numbers->major = major;
  numbers->minor = minor;
  numbers->revision = revision;

  const size_t hash = text.find('#', space);
  if (hash == std::string::npos) return true;
  const char* patch = text.c_str() + hash + 1;
  if (strncmp(patch, "DEV", 3) == 0 || strncmp(patch, "gg", 2) == 0) {
    numbers->patch_major = 0;
    return true;
  }
  int patch_major = -1, patch_minor = -1;
  if (sscanf(patch, "%d.%d", &patch_major, &patch_minor) == 2) {
    numbers->patch_major = patch_major;
    numbers->patch_minor = patch_minor;
    return true;
  }
  numbers->patch_minor = 0;
  if (sscanf(patch, "%d", &patch_major) == 1) {
    numbers->patch_major = patch_major;
    return true;
  }
  LOG(ERROR) << "Unknown kernel patch version " << patch;
  return false;
}

KernelVersionInfo ReadKernelVersion(const char* path) {
  KernelVersionInfo info;
  const char* source = path;
  if (FILE* fp = fopen(path, "re")) {
    constexpr int kBufferSize = 1024;
    char buffer[kBufferSize];
    const bool read = fgets(buffer, kBufferSize, fp) != nullptr;
    const int read_errno = errno;
    fclose(fp);
    if (!read) {
      LOG(FATAL) << "Check failed: fgets(buffer, kBufferSize, fp) != nullptr "
                 << "Failed to read kernel version string from " << path << ": "
                 << StrErrorWithCode(read_errno);
    }
    info.text = buffer;
  } else {
    struct utsname u;
    if (uname(&u) == -1) {
      const int error = errno;
      LOG(FATAL) << "Check failed: uname(&u) != -1 Failed to read kernel version from uname: "
                 << StrErrorWithCode(error);
    }
    info.text = absl::StrFormat("%s version %s %s", u.sysname, u.release, u.version);
    source = "uname()";
  }
  if (!ParseKernelVersion(info.text, &info)) {
    info.major = info.minor = info.revision = -1;
    info.patch_major = info.patch_minor = -1;
    LOG(ERROR) << "Failed to parse version string read from " << source << ": " << info.text;
  }
  return info;
}

const KernelVersionInfo* GetKernelVersionInfo() {
  static const KernelVersionInfo* info = new KernelVersionInfo(ReadKernelVersion("/proc/version"));
  return info;
}

const char* GetKernelVersionString() { return GetKernelVersionInfo()->text.c_str(); }

// ---------------------------------------------------------------------------
// The debugger on failure.

ABSL_FLAG(std::string, debugger_command, "",
          "When set, a command run through /bin/sh at start-up and on a fatal signal to start "
          "a debugger on this process, which then waits for it to attach. Tokens: %f the "
          "executable (/proc/<pid>/exe), %p the process id, %% a '%'. The word "
          "INVOKE_DEBUGGER_WAIT_FOR_ATTACH=0 in the command means: do not wait.")
    .OnUpdate(UpdateDebuggerCommand);

namespace {

// The command as InvokeDebugger reads it: an immutable NUL-terminated copy
// behind an atomic pointer, null for none. The failure handler loads the
// pointer and never waits, so a fatal signal that interrupts an update on
// the same thread cannot deadlock the report; updates publish a fresh copy
// under the mutex and keep the old ones (a reader may still hold one) for
// the life of the process.
std::atomic<const char*> g_debugger_command{nullptr};
ABSL_CONST_INIT absl::Mutex g_debugger_command_update_mu(absl::kConstInit);

constexpr char kNoWaitWord[] = "INVOKE_DEBUGGER_WAIT_FOR_ATTACH=0";

// The verbose lines of the wait loop. The level is read at each update of
// the flag (static initialisation first) and kept in an atomic, since the
// first VLOG_IS_ON of a site may lock, which the failure handler must not.
std::atomic<bool> g_debugger_verbose{false};

// The remote debugging agent that verifiable builds allow, its switches
// (each with and without "no") and its options.
constexpr char kDebugAgentProduct[] = "Quorix Remote Debug Agent";
constexpr std::string_view kDebugAgentExactWords[] = {
    "/usr/lib/quorix/remote_debug_agent",
    "--attach_only", "--noattach_only",
    "--log_to_stderr", "--nolog_to_stderr",
    kNoWaitWord,
};
constexpr std::string_view kDebugAgentOptions[] = {
    "--port",          "--listen_address", "--pid",            "--executable",
    "--invoker",       "--log_dir",        "--session_name",   "--timeout_seconds",
    "--symbol_path",   "--source_root",    "--max_connections", "--auth_token_file",
    "--wait_for_client", "--output_file",  "--working_dir",
};

bool AllowedOptionValueChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '_' || c == ':' ||
         c == '-' || c == '.' || c == '/';
}

bool AllowedDebuggerWord(std::string_view word) {
  for (std::string_view exact : kDebugAgentExactWords) {
    if (word == exact) return true;
  }
  const size_t equals = word.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view name = word.substr(0, equals);
  std::string_view value = word.substr(equals + 1);
  bool known = false;
  for (std::string_view option : kDebugAgentOptions) known = known || name == option;
  if (!known) return false;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  for (char c : value) {
    if (!AllowedOptionValueChar(c)) return false;
  }
  return true;
}

// A text of `length` bytes as a raw write to standard error.
void RawStderr(const char* text, int length) {
  if (length > 0) WriteToStderr(absl::string_view(text, static_cast<size_t>(length)));
}

// Sleeps `seconds` and `nanoseconds`, resuming after interruptions.
void SleepRaw(time_t seconds, long nanoseconds) {
  struct timespec left = {seconds, nanoseconds};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

// Formats a non-negative number in decimal; returns the text's length.
int FormatDecimal(long value, char* out, int size) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < static_cast<int>(sizeof(digits)));
  if (count >= size) return 0;
  for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = '\0';
  return count;
}

// Replaces the two bytes at `at` of the text of `length` bytes in `buffer`
// by `replacement`; false, with nothing moved, when the result would not
// fit.
bool ReplaceToken(char* buffer, size_t* length, size_t at, const char* replacement) {
  const size_t replacement_length = strlen(replacement);
  const size_t new_length = *length - 2 + replacement_length;
  if (new_length > static_cast<size_t>(kDebuggerCommandSize - 1)) return false;
  memmove(buffer + at + replacement_length, buffer + at + 2, *length - at - 2 + 1);
  memcpy(buffer + at, replacement, replacement_length);
  *length = new_length;
  return true;
}

}  // namespace

namespace base::internal {

bool DebuggerCommandFollowsAllowedPattern(std::string_view command) {
  size_t start = 0;
  while (true) {
    const size_t space = command.find(' ', start);
    const std::string_view word =
        command.substr(start, space == std::string_view::npos ? std::string_view::npos
                                                              : space - start);
    if (!AllowedDebuggerWord(word)) return false;
    if (space == std::string_view::npos) return true;
    start = space + 1;
  }
}

}  // namespace base::internal

namespace {

// Whether this process may run `command` at all: the rule of verifiable
// builds running as cluster tasks (the fatal check of
// UpdateDebuggerCommand).
bool DebuggerCommandAllowedHere(const std::string& command) {
  return command.empty() || !BuildIsVerifiable() || getenv("ZALT_TASK_HANDLE") == nullptr ||
         base::internal::DebuggerCommandFollowsAllowedPattern(command);
}

}  // namespace

// The two rules the update callback enforces with a fatal check (an abort
// with a stack trace in the middle of the flag parse) are judged first, so
// that such a value ends start-up with exit status 1, naming the flag.
// Choice: a command longer than the buffer is refused, not taken whole. The
// failure handler copies and expands it in fixed buffers (it may run on a
// small signal stack and must not allocate), and 1023 bytes leave room for
// any debugger invocation. The tokens are not judged here: a bad one is
// reported when the command runs, which then leaves time to attach by hand.
absl::Status CheckDebuggerCommand(absl::string_view command) {
  constexpr size_t kLongest = static_cast<size_t>(kDebuggerCommandSize) - 1;
  if (command.size() > kLongest) {
    return absl::InvalidArgumentError(absl::StrCat("the command is ", command.size(),
                                                   " bytes long; at most ", kLongest,
                                                   " are taken"));
  }
  if (!DebuggerCommandAllowedHere(std::string(command))) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--debugger_command is not allowed when running verifiable binaries on zalt, except in "
        "limited ",
        kDebugAgentProduct, " cases."));
  }
  return absl::OkStatus();
}

REGISTER_FLAG_VALUE_CHECK(debugger_command, &CheckDebuggerCommand);

void UpdateDebuggerCommand() {
  const std::string cmd = absl::GetFlag(FLAGS_debugger_command);
  g_debugger_verbose.store(VLOG_IS_ON(1), std::memory_order_relaxed);
  if (!DebuggerCommandAllowedHere(cmd)) {
    LOG(FATAL) << "Check failed: cmd.empty() || !BuildData::IsVerifiable() || "
                  "getenv(\"ZALT_TASK_HANDLE\") == nullptr || "
                  "base::internal::DebuggerCommandFollowsAllowedPattern(cmd) "
               << "--debugger_command is not allowed when running verifiable binaries on zalt, "
                  "except in limited "
               << kDebugAgentProduct << " cases.";
  }
  if (cmd.size() >= static_cast<size_t>(kDebuggerCommandSize)) {
    LOG(FATAL) << "Check failed: cmd.size() < sizeof(debugger_command) (" << cmd.size()
               << " vs. " << kDebuggerCommandSize << ")";
  }
  absl::MutexLock lock(&g_debugger_command_update_mu);
  if (cmd.empty()) {
    g_debugger_command.store(nullptr, std::memory_order_release);
    return;
  }
  char* copy = quorix::IgnoreLeak(new char[cmd.size() + 1]);
  memcpy(copy, cmd.c_str(), cmd.size() + 1);
  g_debugger_command.store(copy, std::memory_order_release);
}

bool ExpandDebuggerCommand(char* buffer, const char* pid_text, const char* invoker) {
  size_t length = strlen(buffer);
  size_t at = 0;
  char exe[48];
  while (at < length) {
    if (buffer[at] != '%') {
      ++at;
      continue;
    }
    const char next = buffer[at + 1];
    switch (next) {
      case '\0':
        WriteToStderr("Unexpected trailing '%'\n", nullptr);
        return false;
      case '%':
        memmove(buffer + at, buffer + at + 1, length - at);  // the NUL moves too
        --length;
        ++at;
        break;
      case 'f': {
        char* end = exe;
        memcpy(end, "/proc/", 6);
        end += 6;
        const size_t pid_length =
            std::min(strlen(pid_text), sizeof(exe) - 6 - sizeof("/exe"));
        memcpy(end, pid_text, pid_length);
        end += pid_length;
        memcpy(end, "/exe", sizeof("/exe"));
        if (!ReplaceToken(buffer, &length, at, exe)) return false;
        ++at;
        break;
      }
      case 'p':
        if (!ReplaceToken(buffer, &length, at, pid_text)) return false;
        ++at;
        break;
      case 'w':
        if (!ReplaceToken(buffer, &length, at, invoker)) return false;
        ++at;
        break;
      default: {
        char message[32];
        RawStderr(message, absl::SNPrintF(message, sizeof(message), "Unknown token '%%%c'\n",
                                          next));
        return false;
      }
    }
  }
  return true;
}

// The state letter of process `pid` in /proc/<pid>/stat ('T' stopped, 't'
// stopped by a tracer), or '\0' when it cannot be read. System calls only:
// the watcher below runs it in a forked child of a threaded process.
char ProcessState(pid_t pid) {
  char path[32] = "/proc/";
  const int digits = FormatDecimal(pid, path + 6, 12);
  memcpy(path + 6 + digits, "/stat", sizeof("/stat"));
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '\0';
  char text[256];
  long got;
  while ((got = syscall(SYS_read, fd, text, sizeof(text) - 1)) < 0 && errno == EINTR) {
  }
  syscall(SYS_close, fd);
  if (got <= 0) return '\0';
  text[got] = '\0';
  // The command name may hold ')': the state follows the last one.
  const char* close_paren = strrchr(text, ')');
  return close_paren != nullptr && close_paren[1] == ' ' ? close_paren[2] : '\0';
}

// Closes every descriptor from 3 up except `keep` (-1: none).
void CloseDescriptorsFrom3(int keep) {
  const auto close_range = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9: one by one up to the descriptor limit.
    struct rlimit limit;
    unsigned top = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) {
      top = static_cast<unsigned>(limit.rlim_cur);
    }
    for (unsigned fd = first; fd <= last && fd < top; ++fd) syscall(SYS_close, fd);
  };
  if (keep < 3) {
    close_range(3, ~0u);
  } else {
    close_range(3, static_cast<unsigned>(keep) - 1);
    close_range(static_cast<unsigned>(keep) + 1, ~0u);
  }
}

// What the watcher tells the waiting process through the report pipe.
constexpr char kShellStarted = 'S';
constexpr char kShellNotStarted = 'F';
constexpr char kContinuedByWatcher = 'C';

// The watcher: the forked child between the process and the command's shell.
// It stops the process (when `stop`), starts the shell, and once the shell
// has ended continues the process if it is still stopped, so that a command
// that fails, cannot start or forgets to continue the process never leaves
// it stopped for good. It dies with the thread that forked it and keeps no
// descriptor of the process beyond standard input, output and error, so
// that nothing of the debugger holds the process's sockets open after it.
[[noreturn]] void RunDebuggerWatcher(pid_t self, int report, bool stop, const char* invoker,
                                     const char* command) {
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (static_cast<pid_t>(syscall(SYS_getppid)) != self) syscall(SYS_exit_group, 1);
  // The process may have gone away while the watcher writes.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  CloseDescriptorsFrom3(report);
  const auto tell = [report](char what) {
    if (report < 0) return;
    while (syscall(SYS_write, report, &what, 1) < 0 && errno == EINTR) {
    }
  };
  // A command with a bad token never runs: the process is not stopped for
  // it (the child's status 1 gives the time to attach by hand).
  char pid_text[10];
  FormatDecimal(self, pid_text, sizeof(pid_text));
  char buffer[kDebuggerCommandSize];
  strncpy(buffer, command, sizeof(buffer) - 1);
  buffer[sizeof(buffer) - 1] = '\0';
  if (!ExpandDebuggerCommand(buffer, pid_text, invoker)) {
    tell(kShellNotStarted);
    syscall(SYS_exit_group, 1);
  }
  if (stop) {
    syscall(SYS_kill, self, SIGSTOP);
    // The shell starts once the stop has taken hold (at most 2 s), so that
    // a command that continues the process at once is not undone by it.
    for (int i = 0; i < 2000 && ProcessState(self) != 'T' && ProcessState(self) != 't'; ++i) {
      SleepRaw(0, 1000 * 1000);
    }
  }
  int exec_check[2] = {-1, -1};
  const bool checked = pipe2(exec_check, O_CLOEXEC) == 0;
  const long shell = syscall(SYS_fork);
  if (shell == 0) {
    if (checked) syscall(SYS_close, exec_check[0]);
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, buffer, nullptr};
    syscall(SYS_execve, sh, argv, environ);
    const int error = errno;
    char message[256];
    const char* text = strerrordesc_np(error);
    RawStderr(message, absl::SNPrintF(message, sizeof(message), "exec (debugger): %s\n",
                                      text != nullptr ? text : "Unknown error"));
    if (checked) {
      const char failed = 1;
      while (syscall(SYS_write, exec_check[1], &failed, 1) < 0 && errno == EINTR) {
      }
    }
    syscall(SYS_exit_group, 1);
  }
  bool started = shell > 0;
  if (checked) {
    syscall(SYS_close, exec_check[1]);
    if (started) {
      char byte;
      long got;
      while ((got = syscall(SYS_read, exec_check[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      started = got == 0;  // end of file: the exec closed the pipe
    }
    syscall(SYS_close, exec_check[0]);
  }
  tell(started ? kShellStarted : kShellNotStarted);
  int status = 0;
  if (shell > 0) {
    while (syscall(SYS_wait4, shell, &status, 0, nullptr) < 0 && errno == EINTR) {
    }
  }
  if (stop && ProcessState(self) == 'T') {
    syscall(SYS_kill, self, SIGCONT);
    tell(kContinuedByWatcher);
  }
  int code = 1;
  if (started) {
    code = WIFEXITED(status) ? WEXITSTATUS(status)
                             : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
  }
  syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

// Writes into `out` (`size` bytes) how the debugger's watcher ended, from
// its wait status: "exited with status=<its exit status>" (the command's
// exit status, 128 + the signal when the command was killed, 1 when it
// never ran) or "was killed by signal <number> (<name>)". Async-signal-safe.
void DescribeDebuggerEnd(int status, char* out, size_t size) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    absl::SNPrintF(out, size, "was killed by signal %d (SIG%s)", WTERMSIG(status),
                   name != nullptr ? name : "?");
  } else {
    absl::SNPrintF(out, size, "exited with status=%d",
                   WIFEXITED(status) ? WEXITSTATUS(status) : status);
  }
}

void RunDebuggerCommand(const char* invoker, const char* command) {
  {
    char shown[1024];  // the command is a flag's value: escaped
    ABSL_RAW_LOG(INFO, "Starting debugger with command: %s",
                 base_logging::LogEscapedInto(command, shown, sizeof(shown)));
  }
  const pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
  const bool wait_for_attach = strstr(command, kNoWaitWord) == nullptr;
  // The watcher reports through this pipe whether the shell started and
  // whether it had to continue the process itself. Without the pipe the
  // process does not stop: it could not tell a debugger that never comes.
  int report[2] = {-1, -1};
  const bool have_report = pipe2(report, O_CLOEXEC) == 0;
  // The process stops until the debugger continues it when nobody at a
  // terminal holds it otherwise; the watcher sends the stop.
  struct termios terminal;
  const bool stop =
      wait_for_attach && have_report && ioctl(STDIN_FILENO, TCGETS, &terminal) != 0;
  // The fork system call itself: the C library's fork runs fork handlers
  // that lock allocator and stdio state, which a fatal signal may have
  // struck while locked.
  const long child = syscall(SYS_fork);
  if (child < 0) {
    const int error = errno;
    char message[256];
    const char* text = strerrordesc_np(error);
    RawStderr(message, absl::SNPrintF(message, sizeof(message), "fork (debugger): %s\n",
                                      text != nullptr ? text : "Unknown error"));
    if (have_report) {
      close(report[0]);
      close(report[1]);
    }
    return;
  }
  if (child == 0) {
    if (have_report) syscall(SYS_close, report[0]);
    RunDebuggerWatcher(self, have_report ? report[1] : -1, stop, invoker, command);
  }
  if (have_report) close(report[1]);
  if (!wait_for_attach) {
    if (have_report) close(report[0]);
    ABSL_RAW_LOG(INFO, "Not waiting for debugger to attach");
    return;
  }
  // The first word: the shell started, or it could not (the watcher then
  // ends with status 1 and the loop below gives the time to attach by hand).
  // The process may be stopped while it waits here.
  if (have_report) {
    char byte;
    while (read(report[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  const bool verbose = g_debugger_verbose.load(std::memory_order_relaxed);
  bool attached = false;
  while (!attached) {
    int status = 0;
    const long result = syscall(SYS_wait4, child, &status, WNOHANG, nullptr);
    char ended[64] = "still running";
    if (result > 0) DescribeDebuggerEnd(status, ended, sizeof(ended));
    if (result < 0) absl::SNPrintF(ended, sizeof(ended), "wait failed");
    if (verbose) ABSL_RAW_LOG(INFO, "child_id %ld, %s", result, ended);
    if (result != 0) {
      // The watcher has ended, its words are all in the pipe: did it have
      // to continue the process because the command did not?
      bool continued_by_watcher = false;
      if (have_report) {
        char byte;
        long got;
        while ((got = read(report[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        continued_by_watcher = got == 1 && byte == kContinuedByWatcher;
      }
      if (status != 0 || continued_by_watcher) {
        char message[256];
        RawStderr(message,
                  absl::SNPrintF(message, sizeof(message),
                                 "Debugger (pid=%d) %s\n"
                                 "You have %d seconds to re-attach to pid=%d\n",
                                 static_cast<int>(result), ended, 60, static_cast<int>(self)));
        SleepRaw(60, 0);
      }
      break;
    }
    SleepRaw(0, 100 * 1000 * 1000);
    attached = IsBeingTraced();
    if (verbose) ABSL_RAW_LOG(INFO, "done %d", attached ? 1 : 0);
  }
  if (have_report) close(report[0]);
  ABSL_RAW_LOG(INFO, "Debugger attached");
}

void InvokeDebugger(const char* invoker_name) {
  ABSL_RAW_CHECK(invoker_name != nullptr, "invoker_name != nullptr");
  char command[kDebuggerCommandSize];
  command[0] = '\0';
  if (const char* published = g_debugger_command.load(std::memory_order_acquire)) {
    strncpy(command, published, sizeof(command) - 1);
    command[sizeof(command) - 1] = '\0';
  }
  if (command[0] != '\0') {
    RunDebuggerCommand(invoker_name, command);
    return;
  }
  const char* program = getenv("QUORIX_DEBUG_ON_FAILURE");
  if (program == nullptr || program[0] == '\0' ||
      strcmp(invoker_name, "FailureSignalHandler") != 0) {
    return;
  }
  if (BuildIsVerifiable() && getenv("ZALT_TASK_HANDLE") != nullptr) {
    ABSL_RAW_LOG(ERROR,
                 "Not invoking debugger command because we are running as a verifiable build "
                 "in zalt.");
    return;
  }
  absl::SNPrintF(command, sizeof(command), "%s %%f %%p", program);
  RunDebuggerCommand("FailureSignalHandler", command);
}

size_t StackSizeMultiplier() {
  static const size_t multiplier = [] {
    const std::map<std::string, size_t> properties = AllocatorProperties();
    const auto it = properties.find("dynamic_tool.stack_size_multiplier");
    return it == properties.end() || it->second == 0 ? size_t{1} : it->second;
  }();
  return multiplier;
}

bool AlternateSignalStackEnabled() {
  return FLAGS_install_signal_handlers && !FLAGS_install_named_signal_handlers.empty() &&
         FLAGS_use_alternate_stack_for_signal_handlers;
}

// Choice: a program built with a sanitizer doubles its alternate signal
// stacks (thread stacks keep their sizes). Every frame there carries the
// tool's red zones: under AddressSanitizer the failure handler's report of a
// core abandoned at its time limit reaches about 64 KiB deep (65,704 bytes
// measured), the whole of an undoubled stack, and a loaded run overflowed
// it. Doubled, half the stack is left over.
#if defined(ABSL_HAVE_ADDRESS_SANITIZER) || defined(ABSL_HAVE_THREAD_SANITIZER) || \
    defined(ABSL_HAVE_MEMORY_SANITIZER)
constexpr size_t kSanitizerAlternateStackFactor = 2;
#else
constexpr size_t kSanitizerAlternateStackFactor = 1;
#endif

size_t AlternateSignalStackSize() {
  static const size_t size = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = (size_t{64} * 1024 + page - 1) / page * page;
    return rounded * StackSizeMultiplier() * kSanitizerAlternateStackFactor;
  }();
  return size;
}

// ---------------------------------------------------------------------------
// The crash banner and the stack contents.

namespace {

// The words the stack-contents dump prints beyond the 16 below the stack
// pointer; nothing changes it (0 or less would switch the dump off).
constexpr int32_t kStackWordsToDump = 40;

// How far below a stack's low bound a fault still counts as its overflow:
// a page (the guard) plus 32 KiB (a large frame that jumped over it).
uint64_t OverflowReach() { return static_cast<uint64_t>(getpagesize()) + 32 * 1024; }

// One word of the stack. The words around a stack pointer include a
// sanitizer's red zones, which are meant to be read here.
ABSL_ATTRIBUTE_NO_SANITIZE_ADDRESS unsigned long ReadStackWord(uint64_t address) {
  return *reinterpret_cast<const volatile unsigned long*>(address);
}

bool IsStackOverflow(uint64_t address, uint64_t low) {
  return address < low && low - address < OverflowReach();
}


// The names the banner gives the failure signals.
const char* FailureSignalName(int signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

}  // namespace

int FormatFailureBanner(char* buffer, int signal, const siginfo_t* info, bool with_trace_text,
                        int cpu) {
  char cpu_part[32] = "";
  if (cpu != -1) absl::SNPrintF(cpu_part, sizeof(cpu_part), " on cpu %d", cpu);
  char name[128];
  if (const char* table_name = FailureSignalName(signal)) {
    absl::SNPrintF(name, sizeof(name), "%s", table_name);
  } else {
    // strsignal reads the locale and may format into a shared buffer: not
    // for a signal handler. sigdescr_np gives the same static text as the C
    // locale does.
    const char* description = sigdescr_np(signal);
    if (description != nullptr) {
      absl::SNPrintF(name, sizeof(name), "%s", description);
    } else {
      absl::SNPrintF(name, sizeof(name), "Signal %d", signal);
    }
  }
  char sender[32] = "";
  if (info != nullptr) {
    const size_t used = strlen(name);
    char* const detail = name + used;
    const size_t room = sizeof(name) - used;
    switch (signal) {
      case SIGILL: case SIGTRAP: case SIGBUS: case SIGFPE:
        absl::SNPrintF(detail, room, " (@%p)", info->si_addr);
        break;
      case SIGSEGV: {
        if (info->si_addr == nullptr && info->si_code != SEGV_MAPERR) {
          // The kernel reports no address for a general protection fault
          // (a non-canonical address, a privileged instruction): say so
          // rather than show a misleading 0.
          absl::SNPrintF(detail, room,
                         " (no fault address: general protection fault, see "
                         "docs/crash_reports.md)");
          break;
        }
        uint64_t low, high;
        if (GetCurrentThreadStackBounds(&low, &high) &&
            IsStackOverflow(reinterpret_cast<uint64_t>(info->si_addr), low)) {
          absl::SNPrintF(detail, room, " STACK OVERFLOW");
        } else {
          absl::SNPrintF(detail, room, " (@%p)", info->si_addr);
        }
        break;
      }
      case SIGIO:
        break;
      default:
        absl::SNPrintF(sender, sizeof(sender), " from PID %d", static_cast<int>(info->si_pid));
    }
  }
  const int length = absl::SNPrintF(buffer, kFailureBannerSize,
                                    "*** %s received by PID %d (TID %d)%s%s; %s***\n", name,
                                    static_cast<int>(getpid()), static_cast<int>(GetTid()),
                                    cpu_part, sender, with_trace_text ? "stack trace: " : "");
  return std::min(length, kFailureBannerSize - 1);
}

void DumpStackContents(bool print_contents, const ucontext_t* context, int signal,
                       const siginfo_t* info, std::ostream* out) {
  if (kStackWordsToDump <= 0) return;
  char line[250];
  const uint64_t sp = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
  uint64_t operation = sp;
  if (info != nullptr &&
      (signal == SIGILL || signal == SIGBUS || signal == SIGFPE || signal == SIGSEGV)) {
    const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
    if (sp - address <= 128) operation = address;
  }
  uint64_t start = sp - 128;
  if (sp % 8 != 0) {
    absl::SNPrintF(line, sizeof(line), "WARNING: mis-aligned stack: %p\n",
                   reinterpret_cast<void*>(start));
    WriteToOstream(line, out);
    start &= ~uint64_t{7};
  }
  uint64_t low = 0;
  uint64_t high = ~uint64_t{0};
  if (GetCurrentThreadStackBounds(&low, &high)) {
    if (IsStackOverflow(operation, low)) {
      absl::SNPrintF(line, sizeof(line),
                     "**************************************************\n"
                     "STACK OVERFLOW DETECTED in operation on %p (stack ends at %p)\n"
                     "**************************************************\n",
                     reinterpret_cast<void*>(operation), reinterpret_cast<void*>(low));
      WriteToOstream(line, out);
    }
  } else {
    low = 0;
    high = ~uint64_t{0};
  }
  if (!print_contents) return;
  WriteToOstream("--- Stack contents: ---\n", out);
  absl::SNPrintF(line, sizeof(line), "  --- Stack boundaries: [%p, %p) --- (%zuKiB)\n",
                 reinterpret_cast<void*>(low), reinterpret_cast<void*>(high + 8),
                 static_cast<size_t>((high + 8 - low) / 1024));
  WriteToOstream(line, out);
  int words = kStackWordsToDump + 16;
  uint64_t address = std::max(start, low);
  while (words > 0) {
    int length = absl::SNPrintF(line, sizeof(line), "  0x%0*lx:", 16,
                                static_cast<unsigned long>(address));
    int on_line = 0;
    bool end = false;
    for (; on_line < 4 && words > 0; ++on_line, --words, address += 8) {
      // Every word is probed first: with unknown bounds, or a stack pointer
      // that a fault corrupted, nothing else keeps the dump off unmapped
      // memory, and a fault here would end the report early.
      if (address < low || address > high ||
          !absl::debugging_internal::AddressIsReadable(reinterpret_cast<void*>(address))) {
        end = true;
        break;
      }
      const unsigned long word = ReadStackWord(address);
      length += absl::SNPrintF(line + length, sizeof(line) - static_cast<size_t>(length),
                               " 0x%0*lx", 16, word);
    }
    // A line without a word is left out.
    if (on_line > 0) {
      absl::SNPrintF(line + length, sizeof(line) - static_cast<size_t>(length), "\n");
      WriteToOstream(line, out);
    }
    if (end) break;
  }
}

// ---------------------------------------------------------------------------
// The failure signal handler.

DEFINE_V1_FLAG(bool, suppress_failure_output, false,
               "Do not log messages about stack traces or register state if a crash occurs.");
DEFINE_V1_FLAG(int32, stacktrace_timeout, 300,
               "Max number of seconds we expect to take while writing the stack trace");
DEFINE_V1_FLAG(bool, test_indicate_sighandler_done, false,
               "Print a message when signal handler processing is successfully completed (for "
               "testing)");
DEFINE_V1_FLAG(bool, infinite_loop_on_signal, false,
               "Go into an infinite loop on SEGV and some other signals");

namespace {

// The stack-dump requests of other threads (the "stackdump" group).
constexpr int kStackDumpSignal = 30;

std::atomic<FailureFinalHook> g_final_hook{&DumpAddressMapOnFailure};

// Blocks the stack-dump signal in the calling thread; the previous mask goes
// to `saved`.
void BlockStackDumpSignal(sigset_t* saved) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, kStackDumpSignal);
  pthread_sigmask(SIG_BLOCK, &block, saved);
}

// Hands the failing context's stack to the link emitter of absl's debug
// stack-trace hook (util/os/core/image_info.h registers one), with the
// program counter first.
void EmitTraceLink(void* context) {
  const absl::debugging_internal::SymbolizeUrlEmitter emitter =
      absl::debugging_internal::GetDebugStackTraceHook();
  if (emitter == nullptr) return;
  constexpr int kMaxFrames = 32;
  void* frames[kMaxFrames + 1];
  void* const pc = context != nullptr ? absl::debugging_internal::GetProgramCounter(context)
                                      : nullptr;
  void** const callers = pc != nullptr ? frames + 1 : frames;
  const int depth = absl::GetStackTraceWithContext(callers, kMaxFrames, 1, context, nullptr);
  if (pc != nullptr) frames[0] = pc;
  emitter(frames, depth + (pc != nullptr ? 1 : 0), WriteToStderr, nullptr);
}

// The default action for `signal`, with SA_ONSTACK as its handler had.
void RestoreDefaultAction(int signal) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  action.sa_flags = UseAlternateSignalStack(signal) ? SA_ONSTACK : 0;
  sigaction(signal, &action, nullptr);
}

// Runs one step of the report. Choice: a step that throws (a log line or a
// callback that ran out of memory) ends where it threw, with one raw line
// naming it, and the report goes on with its next step: an exception that
// left the handler would end the process by std::terminate and SIGABRT,
// without the rest of the report, the status file or the death by the
// signal received. Nothing is written when no step throws.
// `handler` names the signal handler in that line.
template <typename Step>
void RunReportStep(const char* name, Step&& step,
                   const char* handler = "FailureSignalHandler") {
  try {
    step();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread's cancellation must go on unwinding
  } catch (const std::bad_alloc&) {
    ABSL_RAW_LOG(ERROR, "%s(): %s ran out of memory; the report goes on", handler, name);
  } catch (...) {
    ABSL_RAW_LOG(ERROR, "%s(): %s threw an exception; the report goes on", handler, name);
  }
}

void RunFailureCallbacks(int kind, int signal, siginfo_t* info, void* context) {
  const std::vector<FailureCallback>* list = TakeFailureCallbacks(kind);
  if (list == nullptr) return;
  for (const FailureCallback& callback : *list) {
    RunReportStep("a failure callback", [&] {
      callback.function(FailureCallbackArgs{signal, info, context, callback.argument});
    });
  }
}

// Sets the standard-error threshold for as long as it lives, and then back
// (also when a step throws).
class ScopedStderrThreshold {
 public:
  explicit ScopedStderrThreshold(int threshold) : saved_(base_logging::StderrThreshold()) {
    base_logging::SetStderrThreshold(threshold);
  }
  ~ScopedStderrThreshold() { base_logging::SetStderrThreshold(saved_); }
  ScopedStderrThreshold(const ScopedStderrThreshold&) = delete;
  ScopedStderrThreshold& operator=(const ScopedStderrThreshold&) = delete;

 private:
  const int saved_;
};

// What the alarm allows each step of the report.
unsigned AlarmSeconds() {
  return static_cast<unsigned>((examine_stack_internal::FramesLimit() + 9) / 10 + 3);
}

void ArmAlarm(unsigned seconds) {
  if (FLAGS_alarm_on_failure) alarm(seconds);
}

// Whether `info` describes a signal sent by another process with kill,
// tgkill or the like, rather than one raised by a fault or by this process.
bool SentByAnotherProcess(const siginfo_t* info) {
  return info != nullptr && (info->si_code == SI_USER || info->si_code == SI_TKILL) &&
         info->si_pid != getpid();
}

// A repeated fatal signal: from the reporting thread itself (a fault in the
// report: die now by it), or from another thread (let the report finish).
// A signal that another process sends while the report is being written
// (a second `kill` right after the first, say) is no fault of the report:
// the reporting thread ignores it and goes on, so that the report is whole;
// the process then ends by the first signal.
void HandleReentry(int signal, siginfo_t* info, void* context, pid_t tid, int32_t old_tid) {
  if (old_tid == tid && SentByAnotherProcess(info)) {
    ABSL_RAW_LOG(ERROR, "Signal %d sent by PID %d while already in FailureSignalHandler: ignored",
                 signal, static_cast<int>(info->si_pid));
    return;
  }
  void* const pc =
      context != nullptr ? absl::debugging_internal::GetProgramCounter(context) : nullptr;
  sigset_t saved_mask;
  BlockStackDumpSignal(&saved_mask);
  EmitTraceLink(context);
  ABSL_RAW_LOG(ERROR, "Signal %d raised at PC: %p while already in FailureSignalHandler!",
               signal, pc);
  if (old_tid != tid) {
    ABSL_RAW_LOG(ERROR, "tid: %d raised new signal (old_tid: %d)", static_cast<int>(tid),
                 static_cast<int>(old_tid));
    ABSL_RAW_LOG(INFO, "ExecuteFailureCallbacks() safe");
    RunFailureCallbacks(kSafeFailureCallback, signal, info, context);
    struct timespec left = {FLAGS_coredump_timeout + FLAGS_stacktrace_timeout, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  RestoreDefaultAction(signal);
  ABSL_RAW_LOG(ERROR, "Raising %d signal with default behavior", signal);
  raise(signal);
}

}  // namespace

FailureFinalHook SetFailureFinalHook(FailureFinalHook hook) {
  return g_final_hook.exchange(hook, std::memory_order_acq_rel);
}

FailureFinalHook GetFailureFinalHook() { return g_final_hook.load(std::memory_order_acquire); }

void AbortOnFailureAlarm(int /*signal*/) {
  SetProcessExiting();
  RestoreDefaultAction(SIGABRT);
  raise(SIGABRT);
}

void FailureSignalHandler(int signal, siginfo_t* info, void* context) {
  // The memory set aside for running out is the report's room.
  ReleaseOutOfMemoryReserves();
  const pid_t tid = GetTid();
  const int32_t old_tid = ClaimFailingThread(tid);
  // No context sanitization hook: nothing in this system supplies one.
  if (old_tid != kNoFailingThread) {
    HandleReentry(signal, info, context, tid, old_tid);
    return;
  }
  const ucontext_t* const ucontext = static_cast<const ucontext_t*>(context);

  // The safe phase: no allocation, no lock.
  const int cpu = sched_getcpu();
  InvokeDebugger("FailureSignalHandler");
  const unsigned secs = AlarmSeconds();
  if (FLAGS_alarm_on_failure) {
    alarm(0);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    action.sa_handler = &AbortOnFailureAlarm;
    action.sa_flags = UseAlternateSignalStack(SIGALRM) ? SA_ONSTACK : 0;
    sigaction(SIGALRM, &action, nullptr);
    alarm(secs);
  }
  sigset_t saved_mask;
  BlockStackDumpSignal(&saved_mask);
  // A FATAL message or a failed check has written its text and stack.
  const bool fatal_logged =
      signal == SIGABRT && base_logging::TakeSigabrtStackTraceSuppression();
  EmitTraceLink(context);
  char banner[kFailureBannerSize];
  int length = FormatFailureBanner(banner, signal, info, !fatal_logged, cpu);
  WriteToStderr(absl::string_view(banner, static_cast<size_t>(length)));
  if (!fatal_logged) DumpStackTraceFromContext(ucontext, WriteToStderr, nullptr);
  ABSL_RAW_LOG(INFO, "ExecuteFailureCallbacks() safe");
  RunFailureCallbacks(kSafeFailureCallback, signal, info, context);
  ABSL_RAW_LOG(INFO, "FailureSignalHandler(): starting unsafe phase");

  // The unsafe phase. Each step may allocate, and may run out: see
  // RunReportStep.
  absl::Mutex::InternalAttemptToUseMutexInFatalSignalHandler();
  RunReportStep("the core dump",
                [&] { MaybeWriteCoreDump(signal, info, context, static_cast<int>(tid), secs); });
  RunReportStep("the flush of the log files", [] { base_logging::FlushAllLogFiles(); });
  if (base_logging::StderrThreshold() > base_logging::INFO) {
    RunReportStep("the log files' copy of the banner and the trace", [&] {
      // The copy goes to the log files only.
      ScopedStderrThreshold log_files_only(1000);
      if (fatal_logged) length = FormatFailureBanner(banner, SIGABRT, info, true, cpu);
      // The log line brings its own newline.
      LOG(ERROR) << absl::string_view(banner, static_cast<size_t>(length > 0 ? length - 1 : 0));
      base_logging::LogMessage message(__FILE__, __LINE__, base_logging::ERROR);
      DumpStackTraceFromContext(ucontext, WriteToOstream, &message.stream());
    });
  }
  if (!FLAGS_suppress_failure_output) {
    RunReportStep("the CPU registers", [&] {
      base_logging::LogMessage message(__FILE__, __LINE__, base_logging::WARNING);
      DumpCpuRegisters(ucontext, WriteToOstream, &message.stream());
    });
    if (!fatal_logged && ucontext != nullptr) {
      RunReportStep("the stack contents", [&] {
        base_logging::LogMessage message(__FILE__, __LINE__, base_logging::WARNING);
        DumpStackContents(true, ucontext, signal, info, &message.stream());
      });
    }
    ArmAlarm(secs + static_cast<unsigned>(FLAGS_stacktrace_timeout));
    if (const FailureFinalHook hook = GetFailureFinalHook()) {
      RunReportStep("the final hook", [&] { hook(ucontext); });
    }
    ArmAlarm(secs);
    RunReportStep("the flush of the log files", [] { base_logging::FlushAllLogFiles(); });
  } else if (!fatal_logged && ucontext != nullptr) {
    RunReportStep("the stack contents", [&] {
      base_logging::LogMessage message(__FILE__, __LINE__, base_logging::WARNING);
      DumpStackContents(false, ucontext, signal, info, &message.stream());
    });
  }
  ABSL_RAW_LOG(INFO, "ExecuteFailureCallbacks() unsafe");
  RunFailureCallbacks(kUnsafeFailureCallback, signal, info, context);
  RunReportStep("the saved fatal message", [] { WriteSavedFatalMessage(); });
  RunReportStep("the flush of the log files", [] { base_logging::FlushAllLogFiles(); });
  if (signal != SIGABRT) {
    char reason[64];
    const int reason_length =
        absl::SNPrintF(reason, sizeof(reason), "Killed by signal %d!", signal);
    RunReportStep("the status file", [&] {
      WriteStatusFileMessage(absl::string_view(reason, static_cast<size_t>(reason_length)));
    });
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  if (FLAGS_test_indicate_sighandler_done) WriteToStderr("Signal handler completed\n", nullptr);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, signal);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  RestoreDefaultAction(signal);
  ABSL_RAW_LOG(ERROR, "Raising signal %d with default behavior", signal);
  raise(signal);
  ABSL_RAW_LOG(INFO, "FailureSignalHandler() exiting");
}

void InfiniteLoopSignalHandler(int signal, siginfo_t* info, void* context) {
  sigset_t saved_mask;
  BlockStackDumpSignal(&saved_mask);
  EmitTraceLink(context);
  char banner[kFailureBannerSize];
  const int length = FormatFailureBanner(banner, signal, info, true, -1);
  WriteToStderr(absl::string_view(banner, static_cast<size_t>(length)));
  DumpStackTraceFromContext(static_cast<const ucontext_t*>(context), WriteToStderr, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  while (true) {
    WriteToStderr("Sleeping for you to attach to me.\n", nullptr);
    poll(nullptr, 0, 2147483647);
  }
}

// ---------------------------------------------------------------------------
// The CPU-time limit.
//
// SIGXCPU is not one of the failure signals and gets no crash report; but a
// process that its CPU-time limit ends must say so. The kernel sends SIGXCPU
// at the soft limit and SIGKILL at the hard one, and a limit set with
// `ulimit -t` or `prlimit --cpu` has both equal, when SIGKILL comes first and
// nothing can be said. So start-up moves such a soft limit one second below
// the hard one (when the hard one is 2 seconds or more), and the handler
// writes one line to standard error and one to the log, then ends the
// process by SIGXCPU with its default action, as the kernel would at the
// soft limit. A SIGXCPU that no limit sent (kill -XCPU, say) is reported
// with its sender (process id, user id and the call) and ends the process
// the same way. The handler is installed whenever the failure handlers are
// (the switch of the "failure" group, --install_named_signal_handlers=-24
// leaves it out), but SIGXCPU does not join the failure group's list.

namespace {

// Ends the process by SIGXCPU at once: the handler's own steps are bounded
// by this alarm, since its log line may wait for a lock.
void EndByCpuLimitSignal(int /*signal*/) {
  RestoreDefaultAction(SIGXCPU);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGXCPU);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(SIGXCPU);
}

// The name of the call that sent a signal from user space, by the signal's
// code; null for a code that names none.
const char* SendingCallName(int code) {
  switch (code) {
    case SI_USER: return "kill()";
    case SI_TKILL: return "tgkill()";
    case SI_QUEUE: return "sigqueue()";
    default: return nullptr;
  }
}

// Writes into `out` (`size` bytes) what ended the process by SIGXCPU: the
// CPU-time limit when the kernel sent the signal and a limit is set (the
// limit as set: the hard one when there is one, since the kernel moves the
// soft one up a second with each SIGXCPU and start-up moved it down), else
// where the signal came from. Returns the length written (cut to size - 1).
// Async-signal-safe.
int FormatCpuSignalCause(const siginfo_t* info, char* out, int size) {
  const int code = info != nullptr ? info->si_code : SI_KERNEL;
  int length = 0;
  if (code == SI_KERNEL) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_CPU, &limit) == 0) {
      const rlim_t set = limit.rlim_max != RLIM_INFINITY ? limit.rlim_max : limit.rlim_cur;
      if (set != RLIM_INFINITY) {
        length = absl::SNPrintF(
            out, size, "the CPU-time limit (%llu seconds of CPU time, ulimit -t) ended the process",
            static_cast<unsigned long long>(set));
        return std::min(length, size - 1);
      }
    }
    // The kernel sends SIGXCPU for the real-time scheduling limit too.
    if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      length = absl::SNPrintF(out, size,
                              "the real-time CPU-time limit (%llu microseconds without a "
                              "blocking call, prlimit --rttime) ended the process",
                              static_cast<unsigned long long>(limit.rlim_cur));
    } else {
      length = absl::SNPrintF(out, size,
                              "the signal, sent by the kernel with no CPU-time limit set, "
                              "ended the process");
    }
  } else if (const char* call = SendingCallName(code); call != nullptr) {
    length = absl::SNPrintF(out, size,
                            "the signal, sent by PID %d (uid %d) with %s and not by a CPU-time "
                            "limit, ended the process",
                            static_cast<int>(info->si_pid), static_cast<int>(info->si_uid), call);
  } else {
    length = absl::SNPrintF(out, size,
                            "the signal, sent with code %d and not by a CPU-time limit, ended "
                            "the process",
                            code);
  }
  return std::min(length, size - 1);
}

// How long the handler's line may hold it on standard error (a pipe or a
// terminal that nobody reads, a file on a hung device).
// Choice: a second, as the exit's own line: the process's last word on
// standard error, which a reader that reads takes at once.
constexpr int kCpuLimitLineWaitMs = 1000;

void CpuLimitSignalHandler(int signal, siginfo_t* info, void* /*context*/) {
  char cause[kFailureBannerSize];
  const int cause_length = FormatCpuSignalCause(info, cause, sizeof(cause));
  char line[kFailureBannerSize];
  const int length = absl::SNPrintF(line, sizeof(line),
                                    "*** SIGXCPU received by PID %d (TID %d): %s ***\n",
                                    static_cast<int>(getpid()), static_cast<int>(GetTid()), cause);
  const absl::string_view text(line,
                               static_cast<size_t>(std::min(length, kFailureBannerSize - 1)));
  // As the failing thread, this one's log line does not wait on the
  // threaded logger (thread/logger.h). A crash report already under way
  // ends the process itself: the line is said, and that report goes on.
  if (ClaimFailingThread(GetTid()) != kNoFailingThread) {
    WriteToStderrWithin(text, kCpuLimitLineWaitMs);
    return;
  }
  // The end is armed before anything is said: the exit watcher, the end's
  // deadline (the log line and the flush below are the end's worker's, a
  // log device that hangs holds that thread, not this one) and this
  // handler's alarm, which ends the process by SIGXCPU whatever step holds
  // it. The log line comes first, the durable record; then the line on
  // standard error, through the standard-error writer: standard error that
  // takes nothing holds it no longer than a second (a blocked process uses
  // no CPU time: no limit's SIGKILL would end it).
  base_logging::BeginTheEnd();
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  action.sa_handler = &EndByCpuLimitSignal;
  sigaction(SIGALRM, &action, nullptr);
  alarm(AlarmSeconds());
  RunReportStep(
      "the log line",
      [&] {
        // The copy goes to the log files only.
        ScopedStderrThreshold log_files_only(1000);
        LOG(ERROR) << "SIGXCPU: " << absl::string_view(cause, static_cast<size_t>(cause_length));
      },
      "CpuLimitSignalHandler");
  base_logging::FlushAllLogFiles();
  WriteToStderrWithin(text, kCpuLimitLineWaitMs);
  EndByCpuLimitSignal(signal);
}

// See above: the soft limit a second below an equal hard one.
void SpareASecondOfCpuTime() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CPU, &limit) != 0 || limit.rlim_max == RLIM_INFINITY ||
      limit.rlim_cur != limit.rlim_max || limit.rlim_max < 2) {
    return;
  }
  limit.rlim_cur = limit.rlim_max - 1;
  setrlimit(RLIMIT_CPU, &limit);
}

void InstallCpuLimitHandler() {
  if (!CanInstallSignalHandler("failure", 7, SIGXCPU)) return;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = &CpuLimitSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGXCPU, &action, nullptr);
  SpareASecondOfCpuTime();
}

}  // namespace

// ---------------------------------------------------------------------------
// Installation.

void IgnoreFileSizeLimitSignal() {
  struct sigaction current;
  if (sigaction(SIGXFSZ, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction ignore;
  memset(&ignore, 0, sizeof(ignore));
  sigemptyset(&ignore.sa_mask);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
}

void InstallSignalHandlers() {
  struct sigaction sa;  // ignores the signal
  memset(&sa, 0, sizeof(sa));
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  const bool silent = absl::GetFlag(FLAGS_silent_init);
  if (CanInstallSignalHandler("hup", 3, SIGHUP)) {
    if (!silent) VLOG(1) << "Ignoring SIGHUPs";
    sigaction(SIGHUP, &sa, nullptr);
  }
  if (CanInstallSignalHandler("pipe", 4, SIGPIPE)) {
    if (!silent) VLOG(1) << "Ignoring SIGPIPEs";
    sigaction(SIGPIPE, &sa, nullptr);
  }
  if (AlternateSignalStackEnabled()) {
    const size_t size = AlternateSignalStackSize();
    void* const stack = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      const int error = errno;
      LOG(FATAL) << "mmap for alternate signal stack: " << StrErrorWithCode(error);
    }
    stack_t sigstk;
    memset(&sigstk, 0, sizeof(sigstk));
    sigstk.ss_sp = stack;
    sigstk.ss_size = size;
    sigstk.ss_flags = 0;
    CHECK(sigaltstack(&sigstk, nullptr) != -1);
  }
  InstallCpuLimitHandler();
  if (FLAGS_infinite_loop_on_signal) {
    InstallFailureSignalHandlers(true, &InfiniteLoopSignalHandler);
    return;
  }
  // Exercises the readability probe once outside a signal handler.
  CHECK(absl::debugging_internal::AddressIsReadable(&sa));
  // The core writer's thread listing runs on a stack set aside now: at a
  // failure the address space may be used up, and the failure handler's
  // own (alternate) stack is too small to lend it one. Without the
  // reserve a report still comes out, perhaps without the core.
  if (!ReserveListerStack()) {
    LOG(WARNING) << "Cannot set aside the crash-time thread listing's stack: "
                 << StrErrorWithCode(errno);
  }
  InstallFailureSignalHandlers(false, &FailureSignalHandler);
}
