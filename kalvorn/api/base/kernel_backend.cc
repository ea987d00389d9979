/*
 * Provides the process's kernel backend. By default it makes the real getauxval and syscall calls.
 * A test backend can be installed only until the first GetKernelBackend, which marks the backend
 * as used.
 */
#include "kalvorn/api/base/kernel_backend.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "absl/base/internal/raw_logging.h"

namespace kalvorn {
namespace {

class RealKernelBackend final : public KernelBackend {
 public:
  unsigned long GetAuxval(unsigned long type) override { return getauxval(type); }

  long Syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) override {
    // syscall() reports failure as -1 with errno set. This turns that into -errno and restores the
    // caller's errno.
    const int saved_errno = errno;
    long result = syscall(number, a0, a1, a2, a3, a4, a5);
    if (result == -1) result = -errno;
    errno = saved_errno;
    return result;
  }
};

std::atomic<KernelBackend*> g_testing_backend{nullptr};
std::atomic<bool> g_backend_used{false};

}  // namespace

KernelBackend* KernelBackend::Default() {
  // Built in static storage and never destroyed: threads may still make
  // calls while the process exits.
  alignas(RealKernelBackend) static unsigned char storage[sizeof(RealKernelBackend)];
  // Placement new into static storage registers no destructor, so the backend outlives static
  // destruction.
  static KernelBackend* const backend = new (storage) RealKernelBackend;
  return backend;
}

KernelBackend* GetKernelBackend() {
  // The flag is loaded before it is stored, which avoids writing the shared flag on every call
  // after the first.
  if (!g_backend_used.load(std::memory_order_relaxed)) {
    g_backend_used.store(true, std::memory_order_relaxed);
  }
  // This acquire load pairs with the release store in SetKernelBackendForTesting, so the installed
  // object's construction is visible here.
  KernelBackend* backend = g_testing_backend.load(std::memory_order_acquire);
  return backend != nullptr ? backend : KernelBackend::Default();
}

void SetKernelBackendForTesting(KernelBackend* backend) {
  // This check fails once any GetKernelBackend has run, including the one that a static
  // initialiser made first.
  ABSL_RAW_CHECK(!g_backend_used.load(std::memory_order_relaxed),
                 "the kernel backend is already in use in this process");
  g_testing_backend.store(backend, std::memory_order_release);
}

}  // namespace kalvorn
