// The cells of the metric kinds: Cell<T>, the abstract cell holding a value
// of type T, and internal::StaticCell<T>, the cell of a field-less metric.
//
// Cell<base::StatsCounter> is the counter's cell (counter.h): a count that
// only goes up and the time counting began. Its value is read with one
// atomic load and changed only by Increment, one atomic addition; no
// operation locks.
//
// Thread-safety: Increment and every reading operation may run on any
// threads at once.
#ifndef MONITORING_VANTRIX_CELL_H_
#define MONITORING_VANTRIX_CELL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/stats_counter.h"
#include "monitoring/vantrix/genericcell.h"

namespace monitoring::vantrix {

template <typename T>
class Cell;

template <>
class Cell<base::StatsCounter> : public GenericCell {
 public:
  // FormatValue of the count.
  std::string ToString() const override;
  // FormatValueGrouped of the count; *timestamp (when not null) gets 0: a
  // count carries no timestamp.
  std::string ToGroupedString(int64_t* timestamp) const override;
  bool HasValue() const override { return true; }
  int64_t StartTimestamp() const override { return start_timestamp_; }
  // Sets int64_value only.
  void ToStreamValue(StreamValue* value) const override;

  // Adds one: one relaxed atomic addition, no lock, no clock.
  void Increment() { value_.Increment(); }
  int64_t value() const { return value_.value(); }

 protected:
  // Starts at 0. The start time is the metrics clock's now when the
  // metric's metadata is CUMULATIVE (every counter's is), else the metric's
  // last-modified time.
  explicit Cell(GenericMetric* metric);

 private:
  const int64_t start_timestamp_;
  base::StatsCounter value_;
};

namespace internal {

template <typename T>
class StaticCell;

// The cell of a field-less counter: no field values.
template <>
class StaticCell<base::StatsCounter> final : public Cell<base::StatsCounter> {
 public:
  explicit StaticCell(GenericMetric* metric) : Cell(metric) {}
  std::vector<FieldValue> GetFieldValues() const override {
    return field_values_ != nullptr ? *field_values_ : std::vector<FieldValue>();
  }

 private:
  // The cell's field values; null for a field-less metric.
  std::unique_ptr<std::vector<FieldValue>> field_values_;
};

}  // namespace internal
}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_CELL_H_
