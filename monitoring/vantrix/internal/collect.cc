/*
 * Registers two flags that limit stream-index allocation and defines the
 * "/vantrix/last_collection_time" metric at module start-up. The metric is published through an
 * atomic pointer that LastCollectionTimeMetric reads.
 */
#include "monitoring/vantrix/internal/collect.h"

#include <atomic>

#include "absl/base/attributes.h"
#include "base/quorixinit.h"

DEFINE_V1_FLAG(int32, vantrix_index_map_soft_limit, 1000,
               "Soft upper limit for the number of stream indices to allocate per session");
DEFINE_V1_FLAG(double, vantrix_min_ratio_prunable, 0.1,
               "Minimum ratio of reclaimable to total allocated stream indices required as a "
               "precondition to the index map pruning process");

namespace monitoring::vantrix::internal {
namespace {

// Set once by the module; never destroyed.
ABSL_CONST_INIT std::atomic<Metric<long>*> last_collection_time{nullptr};

void DefineLastCollectionTime() {
  const MetricOptions options("/vantrix/last_collection_time");
  const Metadata metadata =
      Metadata(
          "The timestamp of the last RPC to Vantrix.MonitorStreams, in microseconds since "
          "the UNIX epoch")
          .SetForEyesOnly()
          .SetUnit("microseconds");
  // The release store pairs with the acquire load in LastCollectionTimeMetric, so a reader that
  // sees the pointer also sees the fully constructed metric. The metric is never deleted.
  last_collection_time.store(new Metric<long>(options, metadata), std::memory_order_release);
}

}  // namespace

Metric<long>* LastCollectionTimeMetric() {
  return last_collection_time.load(std::memory_order_acquire);
}

}  // namespace monitoring::vantrix::internal

// Until this initializer runs, LastCollectionTimeMetric returns null.
REGISTER_MODULE_INITIALIZER(vantrix_collect,
                            { monitoring::vantrix::internal::DefineLastCollectionTime(); });
