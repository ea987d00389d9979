#include "base/process_state.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "absl/base/const_init.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "base/allocator_properties.h"
#include "base/auxiliary/task_status.h"
#include "base/context.h"
#include "base/heap-checker.h"
#include "base/logging.h"
#include "base/signal-handler.h"
#include "base/sysinfo.h"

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
  std::fwrite(g_saved_message, 1, g_saved_message_length, stderr);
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

void InstallSignalHandlers() {}

void InvokeDebugger(const char* reason) { (void)reason; }

size_t StackSizeMultiplier() {
  static const size_t multiplier = [] {
    const std::map<std::string, size_t> properties = AllocatorProperties();
    const auto it = properties.find("dynamic_tool.stack_size_multiplier");
    return it == properties.end() || it->second == 0 ? size_t{1} : it->second;
  }();
  return multiplier;
}

bool AlternateSignalStackEnabled() { return true; }

size_t AlternateSignalStackSize() {
  static const size_t size = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = (size_t{64} * 1024 + page - 1) / page * page;
    return rounded * StackSizeMultiplier();
  }();
  return size;
}
