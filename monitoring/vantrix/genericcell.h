// GenericCell: one value of a metric (for a metric with fields, one per
// combination of field values), read through one set of virtual operations
// whatever the value's type.
//
//   FunctionCallback1<const GenericCell*, ...> visitor(...);  // base/callback.h
//   metric.ForEachCell(&visitor);   // the visitor reads each cell:
//   cell->ToString();               // "1234"
//   cell->ToGroupedString(&ts);     // "1,234"; ts: the value's timestamp
//   cell->ToStreamValue(&value);    // int64_value: 1234
//
// A cell belongs to its metric and lives no longer; a visitor may read it
// only during the call that hands it over.
//
// A cell's lock guards its value where the value needs one: the metric's
// own mutex, shared by all its cells, unless the metric asked for per-cell
// locks (then a mutex the cell owns). Which operations lock is up to each
// concrete cell (a counter's cell locks nothing).
//
// Thread-safety: construction reads the metric's per-cell-lock bit under
// the metric's mutex held shared; the reading operations may be called from
// any thread as each concrete cell documents.
#ifndef MONITORING_VANTRIX_GENERICCELL_H_
#define MONITORING_VANTRIX_GENERICCELL_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "monitoring/vantrix/genericmetric.h"
#include "monitoring/vantrix/proto/vantrix.pb.h"

namespace monitoring::vantrix {

// The value of one field of a cell: a string, int or bool field.
using FieldValue = std::variant<std::string, int64_t, bool>;

class GenericCell {
 public:
  GenericCell(const GenericCell&) = delete;
  GenericCell& operator=(const GenericCell&) = delete;
  // Frees the cell's own lock, if it has one.
  virtual ~GenericCell();

  // The cell's field values, in field order; none for a field-less metric.
  virtual std::vector<FieldValue> GetFieldValues() const = 0;
  // The value as text.
  virtual std::string ToString() const = 0;
  // The value as text with digit grouping; stores the value's timestamp
  // (microseconds, 0 when none) in *timestamp when it is not null.
  virtual std::string ToGroupedString(int64_t* timestamp) const = 0;
  // Whether the cell holds a value.
  virtual bool HasValue() const = 0;
  // Microseconds since the epoch: when the cell's cumulative value began.
  virtual int64_t StartTimestamp() const = 0;
  // Microseconds since the epoch: when the value was last set; 0: unknown.
  virtual int64_t ValueTimestamp() const { return 0; }
  // Writes the value (and its timestamp when there is one) into `value`.
  // Writes nothing when the cell has no value. Cells never set the required
  // stream_index: serialise the message partially.
  virtual void ToStreamValue(StreamValue* value) const = 0;

  const GenericMetric* metric() const { return metric_; }
  // The lock that guards the value (never null).
  absl::Mutex* lock() const { return lock_; }
  // Whether lock() is a mutex of the cell's own.
  bool owns_lock() const { return lock_ != &metric_->mu_; }

 protected:
  // Records `metric` and chooses the lock.
  explicit GenericCell(GenericMetric* metric);

 private:
  // The metric's mutex, or a new one when the metric asked for per-cell
  // locks.
  static absl::Mutex* ChooseLock(GenericMetric* metric);

  GenericMetric* const metric_;
  absl::Mutex* const lock_;
};

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_GENERICCELL_H_
