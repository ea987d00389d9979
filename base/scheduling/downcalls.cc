/*
 * Keeps the installed Downcalls pointer; the release store and acquire load let a reader see the
 * object fully built.
 */
#include "base/scheduling/downcalls.h"

#include <atomic>

namespace base::scheduling {
namespace {
std::atomic<Downcalls*> g_downcalls{nullptr};
}  // namespace

void SetDowncalls(Downcalls* downcalls) { g_downcalls.store(downcalls, std::memory_order_release); }

Downcalls* GetDowncalls() { return g_downcalls.load(std::memory_order_acquire); }

}  // namespace base::scheduling
