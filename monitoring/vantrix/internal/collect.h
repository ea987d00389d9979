// What the metrics collection service registers at start-up: its two
// flags and the module "vantrix_collect", which defines the metric
// "/vantrix/last_collection_time" in the default root. The service itself
// is not part of this process, so nothing reads the flags or sets the
// metric, whose cell never has a value.
//
// Thread-safety: the flags are read as plain variables; the metric pointer
// is set once by the module, before the program proper starts.
#ifndef MONITORING_VANTRIX_INTERNAL_COLLECT_H_
#define MONITORING_VANTRIX_INTERNAL_COLLECT_H_

#include "base/commandlineflags.h"
#include "monitoring/vantrix/metric.h"

DECLARE_V1_FLAG(int32, vantrix_index_map_soft_limit);
DECLARE_V1_FLAG(double, vantrix_min_ratio_prunable);

namespace monitoring::vantrix::internal {

// "/vantrix/last_collection_time" (microseconds, FOR_EYES_ONLY), or null
// before the module "vantrix_collect" has run.
Metric<long>* LastCollectionTimeMetric();

}  // namespace monitoring::vantrix::internal

#endif  // MONITORING_VANTRIX_INTERNAL_COLLECT_H_
