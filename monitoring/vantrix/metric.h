// Metric<T>: a field-less metric whose one cell holds a value of type T
// (long or std::string), or nothing until it is set.
//
//   monitoring::vantrix::Metric<std::string> config(
//       monitoring::vantrix::MetricOptions("/myserver/config"),
//       monitoring::vantrix::Metadata("The configuration in force.").SetConstant());
//   config.Set("a: 1", /*update_time=*/0);
//
// The cell (cell.h) reads "(undefined)" until its first set. No code of the
// library sets a Metric<long>; a Metric<std::string> is set with Set.
//
// Thread-safety: Set and reading the cell through ForEachCell may run on any
// threads at once. Construction and destruction must not race with other
// use of the same metric.
#ifndef MONITORING_VANTRIX_METRIC_H_
#define MONITORING_VANTRIX_METRIC_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "absl/synchronization/mutex.h"
#include "base/callback.h"
#include "monitoring/vantrix/cell.h"
#include "monitoring/vantrix/genericmetric.h"
#include "monitoring/vantrix/metadata.h"
#include "monitoring/vantrix/value_type.h"

namespace monitoring::vantrix {

template <typename T>
class Metric final : public GenericMetric {
 public:
  // Defines the metric (validating its name) with a cell that has no value
  // and registers it in the sets of `options`.
  Metric(const MetricOptions& options, const Metadata& metadata);
  // Unregisters the metric, then destroys its cell.
  ~Metric() override;

  // The process-wide value type of T.
  const ValueType* value_type() const override { return GetValueType<T>(); }
  // Runs `visitor` once, with the cell, holding the cell holder's mutex
  // shared.
  void ForEachCell(Callback1<const GenericCell*>* visitor) const override;

  // Stores `value` with `update_time` (microseconds since the epoch; 0:
  // none) in the cell, holding the metric's mutex shared and, while it
  // takes the cell, the cell holder's mutex shared.
  void Set(const T& value, int64_t update_time) requires std::is_same_v<T, std::string>;

  // The metric's one cell, for the setters that tests use.
  internal::StaticCell<T>* cell() { return &cell_; }

 private:
  // Taken shared while the cell is set from outside.
  absl::Mutex set_mu_;
  // Taken shared while the cell is handed out.
  mutable absl::Mutex cell_mu_;
  internal::StaticCell<T> cell_;
};

template <typename T>
Metric<T>::Metric(const MetricOptions& options, const Metadata& metadata)
    : GenericMetric(options, {}, {}, metadata), cell_(this) {
  Register();
}

template <typename T>
Metric<T>::~Metric() {
  Unregister();
}

template <typename T>
void Metric<T>::ForEachCell(Callback1<const GenericCell*>* visitor) const {
  absl::ReaderMutexLock lock(&cell_mu_);
  visitor->Run(&cell_);
}

template <typename T>
void Metric<T>::Set(const T& value, int64_t update_time) requires std::is_same_v<T, std::string> {
  absl::ReaderMutexLock metric_lock(&set_mu_);
  internal::StaticCell<T>* cell;
  {
    absl::ReaderMutexLock cell_lock(&cell_mu_);
    cell = &cell_;
  }
  cell->Set(value, update_time);
}

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_METRIC_H_
