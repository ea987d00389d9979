// Cumulative counter metrics.
//
// Counter<> is the counter without fields: one cell holding a signed 64-bit
// count that only goes up. Define it once, as a static object, and
// increment it from any thread:
//
//   monitoring::vantrix::Counter<> requests(
//       monitoring::vantrix::MetricOptions("/myserver/requests"),
//       monitoring::vantrix::Metadata("Requests served."));
//   ...
//   requests.Increment();
//
// Increment is inline: one relaxed atomic addition (one locked add on
// x86-64), no call, no lock, no clock. Every counter's metadata carries
// CUMULATIVE = "true" whatever its definer passed (the definer's metadata is
// not changed), so its cell starts counting at its construction. The value
// is read through the cell (ForEachCell, genericcell.h).
//
// Thread-safety: Increment and the cell's readers may run on any threads at
// once. Construction and destruction must not race with other use of the
// same counter.
#ifndef MONITORING_VANTRIX_COUNTER_H_
#define MONITORING_VANTRIX_COUNTER_H_

#include "base/stats_counter.h"
#include "monitoring/vantrix/cell.h"
#include "monitoring/vantrix/genericmetric.h"
#include "monitoring/vantrix/metadata.h"
#include "monitoring/vantrix/value_type.h"

namespace monitoring::vantrix {

// A cumulative counter; the template parameters are its field types. Only
// the counter without fields, Counter<>, is provided.
template <typename... Fields>
class Counter;

namespace internal {

// The metric of a field-less counter, Counter<>::Impl.
class FieldlessCounter : public GenericMetric {
 public:
  // Defines the counter (validating its name) with one cell at 0 and
  // registers it in the sets of `options`. A set that refuses it (a
  // duplicate name) is dropped; the counter counts all the same.
  FieldlessCounter(const MetricOptions& options, const Metadata& metadata);
  // Unregisters the counter, then destroys its cell.
  ~FieldlessCounter() override;

  void Increment() { cell_.Increment(); }

  // The int64 value type shared by every counter.
  const ValueType* value_type() const override;
  // Runs `visitor` once, with the counter's cell; takes no lock.
  void ForEachCell(Callback1<const GenericCell*>* visitor) const override;

 private:
  StaticCell<base::StatsCounter> cell_;
};

}  // namespace internal

template <>
class Counter<> final : public internal::FieldlessCounter {
 public:
  using Impl = internal::FieldlessCounter;

  Counter(const MetricOptions& options, const Metadata& metadata) : Impl(options, metadata) {}
};

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_COUNTER_H_
