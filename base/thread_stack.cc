#include "base/thread_stack.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "base/logging.h"

namespace {

std::once_flag g_once;
std::atomic<bool> g_recorded{false};
uintptr_t g_bottom = 0;  // written once, before g_recorded
uintptr_t g_top = 0;

}  // namespace

void InitMainThreadStackBounds() {
  std::call_once(g_once, [] {
    pthread_attr_t attr;
    CHECK(pthread_getattr_np(pthread_self(), &attr) == 0) << "pthread_getattr_np";
    void* address = nullptr;
    size_t size = 0;
    CHECK(pthread_attr_getstack(&attr, &address, &size) == 0) << "pthread_attr_getstack";
    pthread_attr_destroy(&attr);
    g_bottom = reinterpret_cast<uintptr_t>(address);
    g_top = g_bottom + size;
    g_recorded.store(true, std::memory_order_release);
  });
}

bool GetMainThreadStackBounds(uintptr_t* bottom, uintptr_t* top) {
  if (!g_recorded.load(std::memory_order_acquire)) return false;
  *bottom = g_bottom;
  *top = g_top;
  return true;
}
