// The metrics library's process constants, recorded once by the start-up
// module "vantrix_constants".
//
// Thread-safety: both functions may be called from any thread.
#ifndef MONITORING_VANTRIX_INTERNAL_CONSTANTS_H_
#define MONITORING_VANTRIX_INTERNAL_CONSTANTS_H_

#include <cstdint>

namespace monitoring::vantrix::internal {

// The first call stores the metrics clock's now; later calls do nothing.
void RecordConstantsTime();

// The stored time, microseconds since the epoch; 0 before the first
// RecordConstantsTime.
int64_t ConstantsTime();

}  // namespace monitoring::vantrix::internal

#endif  // MONITORING_VANTRIX_INTERNAL_CONSTANTS_H_
