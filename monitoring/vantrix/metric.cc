/*
 * Member definitions of the Metric template for long and std::string. The constructor builds
 * GenericMetric from the metadata, gives the cell its metric, and registers the metric. The
 * destructor unregisters the metric before the cell is destroyed. Set holds set_mu_ shared and
 * takes cell_mu_ only while it fetches the cell.
 */
#include "monitoring/vantrix/metric.h"

namespace monitoring::vantrix {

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

template class Metric<long>;
template class Metric<std::string>;

}  // namespace monitoring::vantrix
