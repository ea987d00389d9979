// The value types of metrics and the text forms of their values.
//
// A ValueType describes what a metric's cells hold: its type name and the
// code that the metric messages use for it (Types::EncodedValueType of
// monitoring/vantrix/proto/vantrix.proto). Each metric kind returns one
// process-wide instance from its value_type(), made on first use and never
// freed.
//
//   FormatValue(-1234567)         // "-1234567"
//   FormatValueGrouped(-1234567)  // "-1,234,567"
//
// Thread-safety: the formatters are pure; value types are immutable.
#ifndef MONITORING_VANTRIX_VALUE_TYPE_H_
#define MONITORING_VANTRIX_VALUE_TYPE_H_

#include <cstdint>
#include <string>

#include "monitoring/vantrix/proto/vantrix.pb.h"

namespace monitoring::vantrix {

class ValueType {
 public:
  ValueType() = default;
  ValueType(const ValueType&) = delete;
  ValueType& operator=(const ValueType&) = delete;
  virtual ~ValueType() = default;

  // The readable name of the C++ type the values have ("long").
  virtual std::string TypeName() const = 0;
  virtual Types::EncodedValueType EncodedType() const = 0;
};

template <typename T>
class ValueTypeImpl;

// Signed 64-bit values: "long", VALUETYPE_INT64.
template <>
class ValueTypeImpl<long> : public virtual ValueType {
 public:
  // The demangled name of typeid(long) (its raw name if that fails).
  std::string TypeName() const override;
  Types::EncodedValueType EncodedType() const override { return Types::VALUETYPE_INT64; }
};

// The value in decimal as a standard output stream writes it in the classic
// locale: "-" before a negative value, no grouping, whatever the global
// locale.
std::string FormatValue(int64_t value);

// The value in decimal with a "," before every digit after the first whose
// count of digits still to come (itself included) is a multiple of three:
// 1,000,000; -1,000; 999; -9,223,372,036,854,775,808.
std::string FormatValueGrouped(int64_t value);

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_VALUE_TYPE_H_
