// The cells of the metric kinds: Cell<T>, the abstract cell holding a value
// of type T, and internal::StaticCell<T>, the cell of a field-less metric.
//
// Cell<base::StatsCounter> is the counter's cell (counter.h): a count that
// only goes up and the time counting began. Its value is read with one
// atomic load and changed only by Increment, one atomic addition; no
// operation locks.
//
// Cell<long> and Cell<std::string> (the cells of Metric<long> and
// Metric<std::string>, metric.h) hold a value, or nothing, or an explicit
// null, or a value source read at each reading, with the time of the last
// set. Their texts:
//
//                   no value       null       value 1234 / "a<b"
//   ToString        "(undefined)"  "(null)"   "1234" / "a<b"
//   ToGroupedString "(undefined)"  "(null)"   "1,234" /
//                                             "<pre class='inline'>a&lt;b</pre>"
//
// Thread-safety: Increment and every reading operation may run on any
// threads at once. The value cells read under their lock (genericcell.h)
// held shared and set under it held exclusively; a value source is called
// after the lock is released, through a reference of the reader's own, so
// that a concurrent set that drops the source cannot free it under the
// reader.
#ifndef MONITORING_VANTRIX_CELL_H_
#define MONITORING_VANTRIX_CELL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/stats_counter.h"
#include "monitoring/vantrix/genericcell.h"

namespace monitoring::vantrix {

namespace internal {

// A value computed at each reading of a cell, in place of a stored one.
template <typename T>
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual T Get() const = 0;
};

// The state word of a value cell: bit 0 says the value is an explicit null,
// bit 1 that a value source stands in for the value, and the bits above
// (read by an arithmetic shift) hold the time of the last set in
// microseconds. A cell that was never set has state kNeverSet: both bits
// clear and time -1.
struct CellState {
  static constexpr int64_t kNullBit = 1;
  static constexpr int64_t kSourceBit = 2;
  static constexpr int64_t kNeverSet = -4;

  // Whether a cell in `state` has a value (a null counts as one).
  static bool HasValue(int64_t state) { return state >= 0 || (state & kSourceBit) != 0; }
  static int64_t Timestamp(int64_t state) { return state >> 2; }
  // The state of a value set at `timestamp`, with the given bits.
  static int64_t Make(int64_t timestamp, int64_t bits) {
    return static_cast<int64_t>(static_cast<uint64_t>(timestamp) << 2) | bits;
  }
};

}  // namespace internal

// The value cells, for T = long and std::string.
template <typename T>
class Cell : public GenericCell {
 public:
  std::string ToString() const override;
  // *timestamp (when not null) gets the value's time, also for a null, the
  // metrics clock's now for a source; untouched when there is no value.
  std::string ToGroupedString(int64_t* timestamp) const override;
  bool HasValue() const override;
  int64_t StartTimestamp() const override { return start_timestamp_; }
  // The time of the last set; the metrics clock's now for a source; 0 for
  // a null or no value.
  int64_t ValueTimestamp() const override;
  // Nothing without a value. A long writes int64_value (not for a null) and
  // the timestamp when it is not 0, also for a null; a string writes
  // string_value and the non-zero timestamp, and nothing for a null.
  void ToStreamValue(StreamValue* value) const override;

  // The value and its time. False, with *update_time untouched, when there
  // is no value; false, with the time, for a null.
  bool GetValue(T* value, int64_t* update_time) const;

  // Tests only: no code of the library sets a long cell, nor a source.
  // Each stores under the lock held exclusively and drops a source the
  // cell held.
  void SetForTesting(const T& value, int64_t update_time) { Store(value, update_time); }
  void SetNullForTesting(int64_t update_time);
  // The source keeps the time of the last set.
  void SetSourceForTesting(std::shared_ptr<const internal::ValueSource<T>> source);

 protected:
  // No value yet. Starts at the metrics clock's now when the metric is
  // CUMULATIVE, else at the metric's last-modified time.
  explicit Cell(GenericMetric* metric);

  // Stores `value` set at `update_time`, dropping a source.
  void Store(const T& value, int64_t update_time);

 private:
  enum class Kind { kNone, kNull, kValue };
  struct Reading {
    Kind kind = Kind::kNone;
    T value{};
    // Set when the value came from a source: its time is the clock's now.
    bool from_source = false;
    int64_t timestamp = 0;
  };
  // One consistent reading; a source is called after the lock is released.
  Reading Read() const;
  // The reading's time: its own, or now for a source.
  static int64_t TimeOf(const Reading& reading);
  // The value's text forms.
  static std::string Text(const T& value);
  static std::string GroupedText(const T& value);

  T value_ ABSL_GUARDED_BY(lock());
  std::shared_ptr<const internal::ValueSource<T>> source_ ABSL_GUARDED_BY(lock());
  int64_t state_ ABSL_GUARDED_BY(lock()) = internal::CellState::kNeverSet;
  const int64_t start_timestamp_;
};

template <>
std::string Cell<long>::Text(const long& value);
template <>
std::string Cell<long>::GroupedText(const long& value);
template <>
void Cell<long>::ToStreamValue(StreamValue* value) const;
template <>
std::string Cell<std::string>::Text(const std::string& value);
template <>
std::string Cell<std::string>::GroupedText(const std::string& value);
template <>
void Cell<std::string>::ToStreamValue(StreamValue* value) const;
extern template class Cell<long>;
extern template class Cell<std::string>;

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

// The cell of a field-less Metric<long> or Metric<std::string>: no field
// values.
template <typename T>
class StaticCell final : public Cell<T> {
 public:
  explicit StaticCell(GenericMetric* metric) : Cell<T>(metric) {}
  std::vector<FieldValue> GetFieldValues() const override {
    return field_values_ != nullptr ? *field_values_ : std::vector<FieldValue>();
  }

  // Stores `value` set at `update_time` (microseconds; shifted into the
  // state, so it keeps its low 62 bits). Strings only.
  void Set(const T& value, int64_t update_time)
    requires std::is_same_v<T, std::string>
  {
    this->Store(value, update_time);
  }

 private:
  // The cell's field values; null for a field-less metric.
  std::unique_ptr<std::vector<FieldValue>> field_values_;
};

}  // namespace internal
}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_CELL_H_
