// Manually sampled metrics: collections of metrics that their owner samples
// on request, kept apart from the roots in a registry of their own keyed by
// a 64-bit id, which the standard data source lists and searches.
//
//   ManuallySampledMetrics msm(42, GetDefaultRoot());   // registered as 42
//   msm.set_text_provider([](std::string* out) { *out = "my collection"; });
//   Counter<> c(MetricOptions("/my/count", &msm), Metadata("..."));
//   LookupManuallySampledMetrics(42, [](ManuallySampledMetrics* m) { ... });
//
// Nothing in this process makes such a collection: the registry stays
// empty, every look-up answers false and a listing gets the empty set.
//
// A collection registers itself at the end of its construction and
// unregisters at the start of its destruction, which waits until no visit
// holds it. A second collection with a registered id is not registered (a
// WARNING, FATAL with --vantrix_strict_sanity_checks): look-ups keep
// finding the first.
//
// Thread-safety: any thread may make, destroy, list and look up
// collections. The registry's mutex is held shared while a visit pins its
// entries and exclusively while one is added or removed; callbacks run with
// it released, the entries pinned, so a callback must not destroy a
// collection it visits. The text provider runs under the collection's
// mutex held shared, possibly on several threads at once.
#ifndef MONITORING_VANTRIX_INTERNAL_MANUALLYSAMPLEDMETRICS_H_
#define MONITORING_VANTRIX_INTERNAL_MANUALLYSAMPLEDMETRICS_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "monitoring/vantrix/internal/metricset.h"

DECLARE_V1_FLAG(bool, vantrix_manuallysampledmetrics_collection_api);

namespace monitoring::vantrix {

class Root;

// A metric set with an id, the root it belongs to and an optional text
// provider.
class ManuallySampledMetrics final : public MetricSet {
 public:
  // Writes the collection's description text.
  using TextProvider = std::function<void(std::string*)>;

  // Registers the collection under `id`. REQUIRES: `root` is not null and
  // outlives the collection.
  ManuallySampledMetrics(int64_t id, Root* root);
  // Unregisters the collection, waiting for the visits under way. Its
  // metrics must be gone (MetricSet).
  ~ManuallySampledMetrics() override;

  int64_t msm_id() const { return msm_id_; }
  Root* root() const { return root_; }

  // Replaces the text provider (an empty function removes it).
  void set_text_provider(TextProvider provider);
  // The provider's text; empty without a provider.
  std::string GetText() const;

 private:
  const int64_t msm_id_;
  Root* const root_;
  mutable absl::Mutex text_mu_;
  TextProvider text_provider_ ABSL_GUARDED_BY(text_mu_);
};

// Calls `callback` once with every registered collection, ordered by
// address (the empty set when there is none).
void ForEachManuallySampledMetrics(
    absl::FunctionRef<void(const std::set<ManuallySampledMetrics*>&)> callback);

// Calls `callback` with the collection registered under `id` and returns
// true; false, without calling it, when there is none.
bool LookupManuallySampledMetrics(int64_t id,
                                  absl::FunctionRef<void(ManuallySampledMetrics*)> callback);

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_INTERNAL_MANUALLYSAMPLEDMETRICS_H_
