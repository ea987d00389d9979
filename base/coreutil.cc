#include "base/coreutil.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "base/logging.h"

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
  limit.rlim_cur = 0;
  CHECK(setrlimit(RLIMIT_CORE, &limit) == 0)
      << strerror(errno);
}

bool GetSavedCoreLimit(struct rlimit* out) {
  if (!g_saved.load(std::memory_order_acquire)) return false;
  *out = g_saved_core_limit;
  return true;
}
