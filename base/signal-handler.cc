#include "base/signal-handler.h"

#include <atomic>

namespace {

// One byte, set once.
std::atomic<bool> process_exiting{false};

}  // namespace

bool IsProcessExiting() { return process_exiting.load(std::memory_order_relaxed); }

void SetProcessExiting() { process_exiting.store(true, std::memory_order_relaxed); }
