/*
 * Turns a task's stack request into the size a domain thread is made with: the fiber's own
 * request, else the domain default, else the fallback. The result is then rounded up to a
 * power-of-two class between 4 KiB and 1 GiB. The flag defining the default domain stack size
 * lives here.
 */
#include "thread/fiber/internal/stack_class.h"

#include <algorithm>

#include "absl/flags/flag.h"
#include "thread/fiber/fiber.h"

ABSL_FLAG(int32_t, fibers_default_thread_stack_size, 65536,
          "Set the size of the default stack for a Fiber");

namespace thread::internal {

int64_t RequestedStackSize(int64_t fiber_request, int64_t domain_default) {
  // A value of 0 means unset, so the fiber's own request wins over the domain default.
  if (fiber_request != 0) return fiber_request;
  if (domain_default != 0) return domain_default;
  return kFallbackStackBytes;
}

int64_t TaskStackSize(const base::scheduling::Schedulable* task, int64_t domain_default) {
  return RequestedStackSize(FiberStackSize(task), domain_default);
}

int StackClassOf(int64_t bytes) {
  // The clamp keeps k within 0 to 18. The loop then finds the smallest k with 2^(k+12) >= bytes:
  // for example, 4097 gives k = 1, which is 8192 bytes.
  bytes = std::clamp(bytes, kMinStackClassBytes, kMaxStackClassBytes);
  int k = 0;
  while (StackClassBytes(k) < bytes) ++k;
  return k;
}

}  // namespace thread::internal
