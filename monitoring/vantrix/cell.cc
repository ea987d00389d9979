#include "monitoring/vantrix/cell.h"

#include <utility>

#include "monitoring/vantrix/internal/standard_data_source.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/value_type.h"

namespace monitoring::vantrix {
namespace {

// When a cell of `metric` starts: now for a cumulative metric, else when
// the metric was last modified (set to now if it never was).
int64_t CellStartTimestamp(GenericMetric* metric) {
  return metric->metadata().IsCumulative() ? internal::Now() : metric->last_modified_time();
}

}  // namespace

// ---------------------------------------------------------------------------
// The counter's cell.

Cell<base::StatsCounter>::Cell(GenericMetric* metric)
    : GenericCell(metric), start_timestamp_(CellStartTimestamp(metric)) {}

std::string Cell<base::StatsCounter>::ToString() const { return FormatValue(value_.value()); }

std::string Cell<base::StatsCounter>::ToGroupedString(int64_t* timestamp) const {
  if (!HasValue()) return "(undefined)";
  if (timestamp != nullptr) *timestamp = 0;
  return FormatValueGrouped(value_.value());
}

void Cell<base::StatsCounter>::ToStreamValue(StreamValue* value) const {
  value->set_int64_value(value_.value());
}

// ---------------------------------------------------------------------------
// The value cells.

using internal::CellState;

template <typename T>
Cell<T>::Cell(GenericMetric* metric)
    : GenericCell(metric), start_timestamp_(CellStartTimestamp(metric)) {}

template <typename T>
typename Cell<T>::Reading Cell<T>::Read() const {
  Reading reading;
  std::shared_ptr<const internal::ValueSource<T>> source;
  {
    absl::ReaderMutexLock lock(this->lock());
    const int64_t state = state_;
    if (!CellState::HasValue(state)) return reading;
    if ((state & CellState::kSourceBit) != 0) {
      source = source_;  // our own reference: a concurrent set may drop the cell's
    } else {
      reading.timestamp = CellState::Timestamp(state);
      if ((state & CellState::kNullBit) != 0) {
        reading.kind = Kind::kNull;
      } else {
        reading.kind = Kind::kValue;
        reading.value = value_;
      }
    }
  }
  if (source != nullptr) {
    reading.kind = Kind::kValue;
    reading.from_source = true;
    reading.value = source->Get();
  }
  return reading;
}

template <typename T>
int64_t Cell<T>::TimeOf(const Reading& reading) {
  return reading.from_source ? internal::Now() : reading.timestamp;
}

template <typename T>
std::string Cell<T>::ToString() const {
  const Reading reading = Read();
  switch (reading.kind) {
    case Kind::kNone:
      return "(undefined)";
    case Kind::kNull:
      return "(null)";
    case Kind::kValue:
      break;
  }
  return Text(reading.value);
}

template <typename T>
std::string Cell<T>::ToGroupedString(int64_t* timestamp) const {
  const Reading reading = Read();
  if (reading.kind == Kind::kNone) return "(undefined)";
  if (timestamp != nullptr) *timestamp = TimeOf(reading);
  if (reading.kind == Kind::kNull) return "(null)";
  return GroupedText(reading.value);
}

template <typename T>
bool Cell<T>::HasValue() const {
  absl::ReaderMutexLock lock(this->lock());
  return CellState::HasValue(state_);
}

template <typename T>
int64_t Cell<T>::ValueTimestamp() const {
  const Reading reading = Read();
  return reading.kind == Kind::kValue ? TimeOf(reading) : 0;
}

template <typename T>
bool Cell<T>::GetValue(T* value, int64_t* update_time) const {
  Reading reading = Read();
  if (reading.kind == Kind::kNone) return false;
  *update_time = TimeOf(reading);
  if (reading.kind == Kind::kNull) return false;
  *value = std::move(reading.value);
  return true;
}

template <typename T>
void Cell<T>::Store(const T& value, int64_t update_time) {
  std::shared_ptr<const internal::ValueSource<T>> dropped;
  absl::MutexLock lock(this->lock());
  state_ = CellState::Make(update_time, 0);
  value_ = value;
  dropped = std::move(source_);  // freed after the lock, unless a reader holds it
}

template <typename T>
void Cell<T>::SetNullForTesting(int64_t update_time) {
  std::shared_ptr<const internal::ValueSource<T>> dropped;
  absl::MutexLock lock(this->lock());
  state_ = CellState::Make(update_time, CellState::kNullBit);
  dropped = std::move(source_);
}

template <typename T>
void Cell<T>::SetSourceForTesting(std::shared_ptr<const internal::ValueSource<T>> source) {
  absl::MutexLock lock(this->lock());
  state_ = (state_ & ~(CellState::kNullBit | CellState::kSourceBit)) | CellState::kSourceBit;
  source_ = std::move(source);
}

template <>
std::string Cell<long>::Text(const long& value) {
  return FormatValue(value);
}

template <>
std::string Cell<long>::GroupedText(const long& value) {
  return FormatValueGrouped(value);
}

template <>
void Cell<long>::ToStreamValue(StreamValue* value) const {
  const Reading reading = Read();
  if (reading.kind == Kind::kNone) return;
  const int64_t timestamp = TimeOf(reading);
  if (reading.kind == Kind::kValue) value->set_int64_value(reading.value);
  if (timestamp != 0) value->set_timestamp(timestamp);
}

template <>
std::string Cell<std::string>::Text(const std::string& value) {
  return value;
}

template <>
std::string Cell<std::string>::GroupedText(const std::string& value) {
  return internal::RenderPreformattedHtml(value);
}

template <>
void Cell<std::string>::ToStreamValue(StreamValue* value) const {
  std::string text;
  int64_t timestamp = 0;
  if (!GetValue(&text, &timestamp)) return;
  value->set_string_value(std::move(text));
  if (timestamp != 0) value->set_timestamp(timestamp);
}

template class Cell<long>;
template class Cell<std::string>;

}  // namespace monitoring::vantrix
