#include "base/coreutil.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/marshalling.h"
#include "base/logging.h"

bool BoolFromEnvironment(const char* variable) {
  const char* value = getenv(variable);
  if (value == nullptr) return true;
  bool parsed = true;
  std::string error;
  if (!absl::ParseFlag(value, &parsed, &error)) {
    // Flag defaults are made by static initialisers, before the logger
    // exists: a raw line.
    ABSL_RAW_LOG(ERROR, "Ignoring %s=\"%s\", not a bool%s%s; using true", variable, value,
                 error.empty() ? "" : ": ", error.c_str());
    return true;
  }
  return parsed;
}

namespace {
// Read once, so that both copies the flag macro makes agree and a bad value
// is reported once.
const bool g_allow_kernel_coredumps_default =
    BoolFromEnvironment("QUORIX_ALLOW_KERNEL_COREDUMPS");
}  // namespace

DEFINE_V1_FLAG(bool, allow_kernel_coredumps, g_allow_kernel_coredumps_default,
               "Allow the kernel to write a core file when the process dies by a fatal signal; "
               "when false the soft core-file limit is set to 0 at start-up. Defaults to "
               "$QUORIX_ALLOW_KERNEL_COREDUMPS, true when unset.");

namespace {
struct rlimit g_saved_core_limit;  // written once, before g_saved
std::atomic<bool> g_saved{false};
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

void MaybeWriteCoreDump(int /*signal*/, const siginfo_t* /*info*/, void* /*context*/,
                        int /*thread_id*/, unsigned /*alarm_seconds*/) {}
