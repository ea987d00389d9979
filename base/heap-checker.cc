#include "base/heap-checker.h"

namespace quorix {

bool HeapLeakChecker::IsActive() { return false; }

}  // namespace quorix

void StartHeapLeakChecker() {}
