#include "base/heap-checker.h"

#include "absl/debugging/leak_check.h"

// The sanitizer's leak checker is part of AddressSanitizer. gcc says so with
// __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUORIX_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIX_HAVE_LSAN 1
#endif
#endif

#if defined(QUORIX_HAVE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace quorix {

bool HeapLeakChecker::IsActive() { return false; }

// absl's interface is told in every case; in a sanitized build the
// sanitizer's leak checker, which absl's build here does not reach, is told
// directly. The heap leak checker, once it can be active, is told first.

void DoIgnoreLeak(const void* ptr) {
  if (ptr == nullptr) return;
  absl::IgnoreLeak(ptr);
#if defined(QUORIX_HAVE_LSAN)
  __lsan_ignore_object(ptr);
#endif
}

void RegisterLivePointers(const void* ptr, size_t size) {
  absl::RegisterLivePointers(ptr, size);
#if defined(QUORIX_HAVE_LSAN)
  __lsan_register_root_region(ptr, size);
#endif
}

void UnRegisterLivePointers(const void* ptr, size_t size) {
  absl::UnRegisterLivePointers(ptr, size);
#if defined(QUORIX_HAVE_LSAN)
  __lsan_unregister_root_region(ptr, size);
#endif
}

LeakCheckDisabler::LeakCheckDisabler() {
#if defined(QUORIX_HAVE_LSAN)
  __lsan_disable();
#endif
}

LeakCheckDisabler::~LeakCheckDisabler() {
#if defined(QUORIX_HAVE_LSAN)
  __lsan_enable();
#endif
}

}  // namespace quorix

void StartHeapLeakChecker() {}
