/*
 * Stores the metrics clock's time once, from the start-up module below, and hands it to any
 * thread; until then readers see 0.
 */
#include "monitoring/vantrix/internal/constants.h"

#include <atomic>

#include "absl/base/attributes.h"
#include "absl/base/call_once.h"
#include "base/quorixinit.h"
#include "monitoring/vantrix/internal/timestamp.h"

namespace monitoring::vantrix::internal {
namespace {

ABSL_CONST_INIT absl::once_flag constants_once;
ABSL_CONST_INIT std::atomic<int64_t> constants_time{0};

}  // namespace

void RecordConstantsTime() {
  // call_once keeps concurrent or repeated calls to a single store. The release store pairs with
  // the acquire load in ConstantsTime.
  absl::call_once(constants_once, [] { constants_time.store(Now(), std::memory_order_release); });
}

int64_t ConstantsTime() { return constants_time.load(std::memory_order_acquire); }

}  // namespace monitoring::vantrix::internal

// Runs the recording during module initialization, at start-up.
REGISTER_MODULE_INITIALIZER(vantrix_constants,
                            { monitoring::vantrix::internal::RecordConstantsTime(); });
