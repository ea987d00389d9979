/*
 * Keeps the log directories under a mutex and passes each new list to synchronization profiling;
 * the getter returns a copy of the last list.
 */
#include "thread/contention_trace.h"

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/auxiliary/synchronization_profiling.h"

namespace {

ABSL_CONST_INIT absl::Mutex g_directories_mu(absl::kConstInit);
// Null until the first set; each set replaces the whole vector.
std::vector<std::string>* g_directories ABSL_GUARDED_BY(g_directories_mu) = nullptr;

}  // namespace

void SetContentionTraceDirectories(const std::vector<std::string>& directories) {
  // The copy is made before the lock is taken, so the allocation runs outside it.
  auto* copy = new std::vector<std::string>(directories);
  absl::MutexLock lock(&g_directories_mu);
  delete g_directories;
  g_directories = copy;
  // The contention tracer's file goes to the first of them that takes it.
  base::ApplySynchTraceFlags(directories);
}

std::vector<std::string> GetContentionTraceDirectories() {
  absl::MutexLock lock(&g_directories_mu);
  // Returns a copy, so the caller holds nothing that points into the guarded list.
  return g_directories != nullptr ? *g_directories : std::vector<std::string>();
}
