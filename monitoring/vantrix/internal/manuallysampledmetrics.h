// Manually sampled metrics: collections of metrics that their owner samples
// on request. Least form: only the flag that chooses their collection
// protocol, which nothing in this process reads.
#ifndef MONITORING_VANTRIX_INTERNAL_MANUALLYSAMPLEDMETRICS_H_
#define MONITORING_VANTRIX_INTERNAL_MANUALLYSAMPLEDMETRICS_H_

#include "base/commandlineflags.h"

DECLARE_V1_FLAG(bool, vantrix_manuallysampledmetrics_collection_api);

#endif  // MONITORING_VANTRIX_INTERNAL_MANUALLYSAMPLEDMETRICS_H_
