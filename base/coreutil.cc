#include "base/coreutil.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "base/coredump_flags.h"
#include "base/elfcore.h"
#include "base/log_escape.h"
#include "base/log_file_flags.h"
#include "base/logging.h"
#include "base/signal-handler.h"
#include "base/syslog_util.h"
#include "base/thread_lister.h"

bool BoolFromEnvironment(const char* variable) {
  const char* value = getenv(variable);
  if (value == nullptr) return true;
  bool parsed = true;
  std::string error;
  if (!absl::ParseFlag(value, &parsed, &error)) {
    // Flag defaults are made by static initialisers, before the logger
    // exists: a raw line.
    // The value is the environment's: escaped, on the line's one line.
    char shown_value[256];
    char shown_error[256];
    ABSL_RAW_LOG(ERROR, "Ignoring %s=\"%s\", not a bool%s%s; using true", variable,
                 base_logging::LogEscapedInto(value, shown_value, sizeof(shown_value)),
                 error.empty() ? "" : ": ",
                 base_logging::LogEscapedInto(error, shown_error, sizeof(shown_error)));
    return true;
  }
  return parsed;
}

namespace {
// Read once, so that both copies the flag macro makes agree and a bad value
// is reported once.
const bool g_allow_kernel_coredumps_default =
    BoolFromEnvironment("QUORIX_ALLOW_KERNEL_COREDUMPS");
const bool g_userspace_coredumper_default =
    BoolFromEnvironment("QUORIX_ALLOW_USERSPACE_COREDUMPS");

constexpr size_t kPatternSize = 4096;  // PATH_MAX
// The buffer of an escaped name in the failure handler's INFO lines, which
// runs on the alternate stack: a longer escape is cut with "...".
constexpr size_t kShownSize = 1024;
// The core file name's buffer: a path's length. (A 65-byte name buffer cut
// longer patterns at 64 characters and put the core at the cut prefix.)
constexpr int kCoreNameSize = static_cast<int>(kPatternSize);

// The copy of --userspace_coredumper_pattern that the failure handler
// reads (it cannot reach the flags library); written by the flag's update
// callback, cleared by a failed collector connection.
ABSL_CONST_INIT absl::base_internal::SpinLock g_pattern_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
char g_pattern[kPatternSize] = "@core";

// Set once a SIGTERM reached the core-dump step: no core from then on.
volatile sig_atomic_t g_core_dumps_disabled = 0;

// The program name of the syslog record, captured outside any handler.
std::atomic<const char*> g_syslog_program_name{""};

void UpdateCoreDumpPattern(const std::string& pattern) {
  if (pattern.size() >= kPatternSize) {
    // The copy cannot hold it: keep the previous one.
    char shown[kPatternSize];
    ABSL_RAW_LOG(ERROR,
                 "--userspace_coredumper_pattern of %zu bytes refused (at most %zu); keeping "
                 "\"%s\"",
                 pattern.size(), kPatternSize - 1,
                 base_logging::LogEscapedInto(g_pattern, shown, sizeof(shown)));
    return;
  }
  absl::base_internal::SpinLockHolder hold(&g_pattern_lock);
  memcpy(g_pattern, pattern.c_str(), pattern.size() + 1);
}

void CaptureSyslogProgramName();

}  // namespace

DEFINE_V1_FLAG(bool, allow_kernel_coredumps, g_allow_kernel_coredumps_default,
               "Allow the kernel to write a core file when the process dies by a fatal signal; "
               "when false the soft core-file limit is set to 0 at start-up. Defaults to "
               "$QUORIX_ALLOW_KERNEL_COREDUMPS, true when unset.");
DEFINE_V1_FLAG(bool, userspace_coredumper, g_userspace_coredumper_default,
               "Use the userspace coredumper on SEGV and some other signals. This allows thread "
               "state to be captured in the core file, encodes the thread id in the core "
               "filename,  and ensures correct exit codes in case of SIGBUS.");
DEFINE_V1_FLAG(int32, userspace_coredumper_limit_mb, -1,
               "Largest core the userspace coredumper may write, in MiB; -1 means the soft "
               "core-file size limit.");
DEFINE_V1_FLAG(uint64, userspace_coredumper_max_dirty_bytes, 0,
               "If non-zero, fdatasync() will be called every x bytes to limit the number of "
               "dirty pages while writing.");
DEFINE_V1_FLAG(bool, userspace_coredumper_file_includes_pid, false,
               "With an empty --userspace_coredumper_pattern, name the core file core.NNNNN "
               "after the failing thread instead of core.");
ABSL_FLAG(std::string, userspace_coredumper_pattern, "@core",
          "Where the userspace coredumper writes: @name is the collector on that abstract "
          "Unix socket; otherwise a file name pattern (%p: the failing thread, %%: a %), in "
          "the first usable log directory unless it holds a '/'.")
    .OnUpdate([] { UpdateCoreDumpPattern(absl::GetFlag(FLAGS_userspace_coredumper_pattern)); });
ABSL_FLAG(bool, syslog_on_core_dump, false,
          "Syslog to local1.* when process aborts due to signal")
    .OnUpdate([] { CaptureSyslogProgramName(); });

namespace {

void CaptureSyslogProgramName() {
  if (!absl::GetFlag(FLAGS_syslog_on_core_dump)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string name = GetProgramInvocationName();
    g_syslog_program_name.store(strdup(name.c_str()), std::memory_order_release);
  });
}

struct rlimit g_saved_core_limit;  // written once, before g_saved
std::atomic<bool> g_saved{false};

int SetCoreLimit(rlim_t soft, rlim_t hard) {
  struct rlimit limit = {soft, hard};
  return static_cast<int>(syscall(SYS_setrlimit, RLIMIT_CORE, &limit));
}

}  // namespace

void ApplyKernelCoreDumpPolicy() {
  struct rlimit limit;
  CHECK(getrlimit(RLIMIT_CORE, &limit) == 0)
      << strerror(errno);
  g_saved_core_limit = limit;
  g_saved.store(true, std::memory_order_release);
  if (FLAGS_allow_kernel_coredumps) return;
  limit.rlim_cur = 0;
  CHECK(setrlimit(RLIMIT_CORE, &limit) == 0)
      << strerror(errno);
}

bool GetSavedCoreLimit(struct rlimit* out) {
  if (!g_saved.load(std::memory_order_acquire)) return false;
  *out = g_saved_core_limit;
  return true;
}

// ---------------------------------------------------------------------------
// The parameter record.

void ClearCoreDumpParameters(CoreDumpParameters* params, size_t size) {
  if (size < offsetof(CoreDumpParameters, compressors)) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "size >= 24", "CoreDumpParameters too small");
  }
  memset(params, 0, size);
  params->size = size;
  params->max_length = ~uint64_t{0};
  if (size >= offsetof(CoreDumpParameters, max_dirty_bytes)) params->file_mode = 0600;
}

int SetCoreDumpPriorityLimit(CoreDumpParameters* params, uint64_t max_length) {
  if (params->size < offsetof(CoreDumpParameters, compressors)) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "size >= 24", "CoreDumpParameters too small");
  }
  const bool compressed = params->size >= offsetof(CoreDumpParameters, selected_compressor) &&
                          params->compressors != nullptr;
  if (((params->flags & kCoreDumpLimited) != 0 &&
       (params->flags & kCoreDumpLimitedByPriority) == 0) ||
      compressed) {
    errno = EINVAL;
    return -1;
  }
  params->flags |= kCoreDumpLimited | kCoreDumpLimitedByPriority;
  params->max_length = max_length;
  return 0;
}

void SetCoreDumpMaxDirtyBytes(CoreDumpParameters* params, uint64_t bytes) {
  if (params->size < offsetof(CoreDumpParameters, mapping_filter)) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "size >= 64", "CoreDumpParameters too small");
  }
  params->max_dirty_bytes = bytes;
}

void SetCoreDumpTimeLimit(CoreDumpParameters* params, uint32_t seconds) {
  if (params->size < offsetof(CoreDumpParameters, time_limit_seconds) + sizeof(uint32_t)) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "size >= 116", "CoreDumpParameters too small");
  }
  params->time_limit_seconds = seconds;
}

// ---------------------------------------------------------------------------
// The collector socket.

int ConnectCoreDumpSocket(const char* name) {
  sockaddr_un address;
  const size_t length = strlen(name);
  if (length >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, name, length + 1);
  address.sun_path[0] = '\0';  // the abstract namespace
  const socklen_t address_length = static_cast<socklen_t>(2 + length);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto fail = [fd](int error) {
    close(fd);
    errno = error;
    return -1;
  };
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd waiting = {fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&waiting, 1, 5000);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(errno);
    if (ready == 0) return fail(ETIMEDOUT);
    int socket_error = 0;
    socklen_t size = sizeof(socket_error);
    if ((waiting.revents & POLLOUT) == 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &size) != 0) {
      return fail(errno != 0 ? errno : ECONNREFUSED);
    }
    if (socket_error != 0) return fail(socket_error);
  }
  ucred peer;
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return fail(errno);
  if (peer.uid != 0 && peer.uid != getuid()) return fail(EPERM);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

// ---------------------------------------------------------------------------
// The entry points.

namespace {

// Stores the calling thread's registers into the snapshot at `snapshot`
// (which travels in rax, so rax and orig_rax hold its address). One block,
// so that rip, rsp and rbp describe the same instruction of the entry
// point, where its unwind information is valid: a debugger unwinds the
// core's thread from there into the entry point's callers. The flags are
// read below the red zone.
#define QUORIX_CAPTURE_REGISTERS(snapshot)                              \
  __asm__ volatile(                                                     \
      "1:\n"                                                            \
      "movq %%r15, 0(%%rax)\n"                                          \
      "movq %%r14, 8(%%rax)\n"                                          \
      "movq %%r13, 16(%%rax)\n"                                         \
      "movq %%r12, 24(%%rax)\n"                                         \
      "movq %%rbp, 32(%%rax)\n"                                         \
      "movq %%rbx, 40(%%rax)\n"                                         \
      "movq %%r11, 48(%%rax)\n"                                         \
      "movq %%r10, 56(%%rax)\n"                                         \
      "movq %%r9, 64(%%rax)\n"                                          \
      "movq %%r8, 72(%%rax)\n"                                          \
      "movq %%rax, 80(%%rax)\n"                                         \
      "movq %%rcx, 88(%%rax)\n"                                         \
      "movq %%rdx, 96(%%rax)\n"                                         \
      "movq %%rsi, 104(%%rax)\n"                                        \
      "movq %%rdi, 112(%%rax)\n"                                        \
      "movq %%rax, 120(%%rax)\n"                                        \
      "movq %%rsp, 152(%%rax)\n"                                        \
      "leaq 1b(%%rip), %%rcx\n"                                         \
      "movq %%rcx, 128(%%rax)\n"                                        \
      "xorq %%rcx, %%rcx\n"                                             \
      "movw %%cs, %%cx\n"                                               \
      "movq %%rcx, 136(%%rax)\n"                                        \
      "leaq -128(%%rsp), %%rsp\n"                                       \
      "pushfq\n"                                                        \
      "popq %%rcx\n"                                                    \
      "leaq 128(%%rsp), %%rsp\n"                                        \
      "movq %%rcx, 144(%%rax)\n"                                        \
      "xorq %%rcx, %%rcx\n"                                             \
      "movw %%ss, %%cx\n"                                               \
      "movq %%rcx, 160(%%rax)\n"                                        \
      "movq $0, 168(%%rax)\n"                                           \
      "movq $0, 176(%%rax)\n"                                           \
      "movw %%ds, %%cx\n"                                               \
      "movq %%rcx, 184(%%rax)\n"                                        \
      "movw %%es, %%cx\n"                                               \
      "movq %%rcx, 192(%%rax)\n"                                        \
      "movw %%fs, %%cx\n"                                               \
      "movq %%rcx, 200(%%rax)\n"                                        \
      "movw %%gs, %%cx\n"                                               \
      "movq %%rcx, 208(%%rax)\n"                                        \
      :                                                                 \
      : "a"(snapshot)                                                   \
      : "rcx", "memory")

void FinishSnapshot(core_internal::RegisterSnapshot* snapshot, int saved_errno) {
  snapshot->saved_errno = saved_errno;
  long tid = syscall(SYS_gettid);
  if (tid <= 0) tid = getpid();
  snapshot->thread_id = tid > 0 ? static_cast<int32_t>(tid) : -1;
}

int WriteCore(core_internal::RegisterSnapshot* snapshot, const CoreDumpParameters* params,
              const char* path, int fd) {
  const char* search_path = getenv("PATH");
  const unsigned time_limit =
      params->size >= offsetof(CoreDumpParameters, time_limit_seconds) + sizeof(uint32_t)
          ? params->time_limit_seconds
          : 0;
  return ListAllThreadsOnMappedStackWithin(time_limit, snapshot,
                                           &core_internal::WriteCoreWhileStopped, params, path,
                                           fd, search_path);
}

}  // namespace

ABSL_ATTRIBUTE_NOINLINE int WriteCoreDumpWith(const CoreDumpParameters* params,
                                              const char* path) {
  const int saved_errno = errno;
  core_internal::RegisterSnapshot snapshot;
  QUORIX_CAPTURE_REGISTERS(&snapshot);
  FinishSnapshot(&snapshot, saved_errno);
  int result;
  if (path[0] == '@') {
    const int fd = ConnectCoreDumpSocket(path);
    if (fd >= 0) {
      result = WriteCore(&snapshot, params, nullptr, fd);
      const int error = errno;
      close(fd);
      errno = error;
      return result;
    }
  }
  result = WriteCore(&snapshot, params, path, -1);
  return result;
}

ABSL_ATTRIBUTE_NOINLINE int WriteCoreDumpToFD(const CoreDumpParameters* params, int fd) {
  const int saved_errno = errno;
  core_internal::RegisterSnapshot snapshot;
  QUORIX_CAPTURE_REGISTERS(&snapshot);
  FinishSnapshot(&snapshot, saved_errno);
  return WriteCore(&snapshot, params, nullptr, fd);
}

// ---------------------------------------------------------------------------
// The policy.

int CoreFileName(int thread_id, char* buffer, int size) {
  absl::base_internal::SpinLockHolder hold(&g_pattern_lock);
  if (g_pattern[0] != '\0') {
    // The whole expansion is measured; what fits is written.
    int needed = 0;
    const int last = size - 1;
    const auto put = [&](char c) {
      if (size >= 2 && needed < last) buffer[needed] = c;
      ++needed;
    };
    for (const char* p = g_pattern; *p != '\0'; ++p) {
      if (*p != '%') {
        put(*p);
        continue;
      }
      ++p;
      if (*p == '\0') break;
      if (*p == '%') {
        put('%');
      } else if (*p == 'p') {
        char digits[16];
        const int n = snprintf(digits, sizeof(digits), "%d", thread_id);
        for (int i = 0; i < n; ++i) put(digits[i]);
      }
      // Any other escape writes nothing.
    }
    if (size >= 1) buffer[needed < last ? needed : (last > 0 ? last : 0)] = '\0';
    return needed;
  }
  if (FLAGS_userspace_coredumper_file_includes_pid) {
    return snprintf(buffer, static_cast<size_t>(size), "core.%05u",
                    static_cast<unsigned>(thread_id));
  }
  if (size <= 4) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "corefile_path_len > 4",
                 "corefile_path_len too small");
  }
  memcpy(buffer, "core", 5);
  return 4;
}

namespace {

// The first log directory that opens as a directory, or null.
const char* FirstUsableLogDirectory() {
  const std::vector<std::string>* directories = base_logging::GetLogDirectories();
  if (directories == nullptr) return nullptr;
  for (const std::string& directory : *directories) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return directory.c_str();
    }
  }
  return nullptr;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGSEGV:
      return "SIGSEGV";
    default:
      return nullptr;
  }
}

void SendSyslogLine(int signal, const siginfo_t* info, void* context) {
  const char* const name = SignalName(signal);
  if (name == nullptr) return;
  char address_text[32] = "";
  if ((signal == SIGBUS || signal == SIGSEGV) && info != nullptr) {
    snprintf(address_text, sizeof(address_text), " (addr: %*p)", 18, info->si_addr);
  }
  const char* program = g_syslog_program_name.load(std::memory_order_acquire);
  if (const char* slash = strrchr(program, '/')) program = slash + 1;
  void* pc = nullptr;
  if (context != nullptr) {
    pc = reinterpret_cast<void*>(
        static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  }
  char line[256];
  snprintf(line, sizeof(line), "<%d>%s: caught %s @ PC: %*p%s [%d/%d], dumping core", 139,
           program, name, 18, pc, address_text, static_cast<int>(getpid()),
           static_cast<int>(getuid()));
  SendUsageLogRecord(line, /*in_failure_handler=*/true);
}

// Says, on standard error and in the log, that the core to `target` was
// given up at its time limit (what reached the target may be a part).
// The target (a flag's pattern, a log directory) is escaped: the line
// stays one line, cut with "..." where its escape is longer than a path.
void ReportCoreAbandoned(const char* target) {
  char shown[kPatternSize];
  ABSL_RAW_LOG(ERROR,
               "Core dump to %s abandoned: not written within --coredump_timeout=%d seconds",
               base_logging::LogEscapedInto(target, shown, sizeof(shown)),
               static_cast<int>(FLAGS_coredump_timeout));
}

}  // namespace

void MaybeWriteCoreDump(int signal, const siginfo_t* info, void* context, int thread_id,
                        unsigned alarm_seconds) {
  if (g_core_dumps_disabled) {
    ABSL_RAW_LOG(INFO, "Core dump has been disabled.");
    SetCoreLimit(0, 0);
  } else {
    int fd = -1;
    if (FLAGS_userspace_coredumper) {
      char pattern[kPatternSize] = {};
      {
        absl::base_internal::SpinLockHolder hold(&g_pattern_lock);
        memcpy(pattern, g_pattern, kPatternSize - 1);
      }
      if (pattern[0] == '@') {
        // The pattern is a flag's value: escaped in the raw lines.
        char shown[kShownSize];
        base_logging::LogEscapedInto(pattern, shown, sizeof(shown));
        ABSL_RAW_LOG(INFO, "Attempting to connect to coredump socket %s", shown);
        fd = ConnectCoreDumpSocket(pattern);
        if (fd == -1) {
          ABSL_RAW_LOG(INFO, "Failed to connect to coredump socket %s", shown);
          // From now on a core file, named without the pattern.
          absl::base_internal::SpinLockHolder hold(&g_pattern_lock);
          g_pattern[0] = '\0';
        }
      }
    }
    if (signal == SIGTERM) g_core_dumps_disabled = 1;

    // A name as long as a path may be: a name cut to fit a smaller buffer
    // would put the core somewhere nobody asked for.
    char name[kCoreNameSize];
    const int name_length = CoreFileName(thread_id, name, sizeof(name));
    const bool name_fits = name_length < kCoreNameSize;
    const char* file = name;
    const char* directory = nullptr;
    if (!name_fits) {
      // Neither the name nor its directory is known: no core, no chdir.
    } else if (char* slash = strrchr(name, '/')) {
      *slash = '\0';
      directory = name;
      file = slash + 1;
    } else {
      directory = FirstUsableLogDirectory();
    }

    bool done = false;
    if (g_core_dumps_disabled) {
      done = true;
    } else if (FLAGS_userspace_coredumper) {
      struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
      if (FLAGS_allow_kernel_coredumps || !GetSavedCoreLimit(&limit)) {
        getrlimit(RLIMIT_CORE, &limit);
      }
      uint64_t size_limit = FLAGS_userspace_coredumper_limit_mb == -1
                                ? static_cast<uint64_t>(limit.rlim_cur)
                                : static_cast<uint64_t>(static_cast<int64_t>(
                                      FLAGS_userspace_coredumper_limit_mb)) *
                                      1048576u;
      if (limit.rlim_cur < 2) size_limit = 0;
      if (FLAGS_alarm_on_failure) {
        alarm(static_cast<unsigned>(FLAGS_coredump_timeout) + alarm_seconds);
      }
      CoreDumpParameters params;
      ClearCoreDumpParameters(&params, sizeof(params));
      SetCoreDumpPriorityLimit(&params, size_limit);
      SetCoreDumpMaxDirtyBytes(&params, FLAGS_userspace_coredumper_max_dirty_bytes);
      // The write ends within --coredump_timeout whatever the target does;
      // the alarm armed above, a few seconds later, is only the backstop.
      // A value of 0 or less sets no bound of its own (the alarm remains).
      if (FLAGS_coredump_timeout > 0) {
        SetCoreDumpTimeLimit(&params, static_cast<uint32_t>(FLAGS_coredump_timeout));
      }
      // The failing thread's own stack (the handler runs on its alternate
      // stack) goes first with the other most useful mappings: a size limit
      // must not cost the debugger the frames below the handler.
      params.signal_context = context;
      ABSL_RAW_LOG(INFO, "Attempting to dump core");
      if (fd >= 0 && file[0] == '@') {
        const int r = WriteCoreDumpToFD(&params, fd);
        const int error = errno;
        char shown[kShownSize];
        ABSL_RAW_LOG(INFO, "WriteCoreDumpToFD(%d) (%s) returns: %d", fd,
                     base_logging::LogEscapedInto(file, shown, sizeof(shown)), r);
        if (r == -1 && error == ETIMEDOUT) ReportCoreAbandoned(file);
        const int closed = close(fd);
        fd = -1;
        if (r == 0 && closed != 0) {
          ABSL_RAW_LOG(INFO, "Close of core dump fd failed with errno: %d", errno);
        } else {
          done = r != -1;
        }
      } else {
        char path[kPatternSize];
        const size_t file_length = strlen(file);
        const size_t length =
            !name_fits ? static_cast<size_t>(name_length)
            : directory != nullptr ? strlen(directory) + file_length + 1
                                   : file_length;
        if (!name_fits || (directory != nullptr && length >= kPatternSize) ||
            (directory == nullptr && length > kPatternSize - 1)) {
          ABSL_RAW_LOG(INFO,
                       "Cannot write core dump because the file name length is too big: %zu",
                       length);
        } else {
          if (directory != nullptr) {
            // The log directories end in '/'; one separator is enough.
            const size_t dir_length = strlen(directory);
            memcpy(path, directory, dir_length);
            size_t at = dir_length;
            if (at == 0 || path[at - 1] != '/') path[at++] = '/';
            memcpy(path + at, file, file_length + 1);
          } else {
            memcpy(path, file, file_length + 1);
          }
          const int r = WriteCoreDumpWith(&params, path);
          const int error = errno;
          char shown[kShownSize];
          ABSL_RAW_LOG(INFO, "WriteCoreDumpWith(%s) returns: %d",
                       base_logging::LogEscapedInto(path, shown, sizeof(shown)), r);
          if (r == -1 && error == ETIMEDOUT) ReportCoreAbandoned(path);
          done = r != -1;
        }
      }
      if (done) SetCoreLimit(0, 0);
      if (FLAGS_alarm_on_failure) alarm(alarm_seconds);
    }
    if (fd >= 0) close(fd);
    if (!done && directory != nullptr) {
      struct rlimit limit;
      if (syscall(SYS_getrlimit, RLIMIT_CORE, &limit) != 0 || limit.rlim_cur >= 2) {
        // The kernel's core, at the re-raise, lands where ours would have.
        // The handler is ending the process: a directory that cannot be
        // entered leaves the working directory as it is.
        if (chdir(directory[0] == '\0' ? "/" : directory) != 0) {
          const int error = errno;
          char shown[kShownSize];
          ABSL_RAW_LOG(INFO, "Failed to chdir to %s: errno %d",
                       base_logging::LogEscapedInto(directory, shown, sizeof(shown)), error);
        }
      }
    }
  }
  if (absl::GetFlag(FLAGS_syslog_on_core_dump)) SendSyslogLine(signal, info, context);
}
