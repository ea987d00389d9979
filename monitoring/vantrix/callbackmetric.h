// Callback metrics: metrics whose values a callback computes when a
// collection reads them, instead of stored values.
//
//   CallbackMetric<long> queued(MetricOptions("/myserver/queued"),
//                               Metadata("Requests waiting."));
//   CallbackTrigger trigger([&] { queued.Set(queue.size()); },
//                           CallbackTrigger::Options(), {&queued});
//
// Set may only be called from the callback of a trigger that covers the
// metric (internal/callbackmetric.h): anywhere else it ends the process.
// Each Set inside one run records one value, so a metric set twice in a run
// has two cells in that collection, and one not set has none.
//
// Thread-safety: a collection runs the callback on the collecting thread;
// Set works on that thread's state only.
#ifndef MONITORING_VANTRIX_CALLBACKMETRIC_H_
#define MONITORING_VANTRIX_CALLBACKMETRIC_H_

#include <cstdint>

#include "base/callback.h"
#include "monitoring/vantrix/genericmetric.h"
#include "monitoring/vantrix/internal/callbackmetric.h"
#include "monitoring/vantrix/metadata.h"
#include "monitoring/vantrix/value_type.h"

namespace monitoring::vantrix {

template <typename T>
class GenericCallbackMetric;

// The int64 callback metric without fields, apart from its Set.
template <>
class GenericCallbackMetric<long> : public GenericMetric {
 public:
  // The process-wide int64 value type.
  const ValueType* value_type() const override { return GetValueType<long>(); }
  // Hands `visitor` the values set for this metric in the collection under
  // way on this thread, one temporary cell each.
  void ForEachCell(Callback1<const GenericCell*>* visitor) const override {
    internal::ApplyCallbackOutputs(callback_id_, this, visitor);
  }

  // The metric's callback id: 0 for the first callback metric of the
  // process, then 1, ...
  int64_t callback_id() const { return callback_id_; }

 protected:
  // Defines the metric (no fields) and takes its callback id; the kind
  // registers it.
  GenericCallbackMetric(const MetricOptions& options, const Metadata& metadata)
      : GenericMetric(options, {}, {}, metadata), callback_id_(internal::NextCallbackMetricId()) {}

  const int64_t callback_id_;
};

template <typename T>
class CallbackMetric;

template <>
class CallbackMetric<long> final : public GenericCallbackMetric<long> {
 public:
  // Defines the metric and registers it in the sets of `options`.
  CallbackMetric(const MetricOptions& options, const Metadata& metadata)
      : GenericCallbackMetric(options, metadata) {
    Register();
  }
  ~CallbackMetric() override { Unregister(); }

  // Records `value` for the trigger callback running on this thread.
  // Outside one: fatal check "buffer != nullptr" naming the metric.
  void Set(int64_t value) {
    internal::GetCallbackOutputs(callback_id_, name())
        ->push_back(std::make_unique<internal::CallbackOutputStorage<long>>(value));
  }
};

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_CALLBACKMETRIC_H_
