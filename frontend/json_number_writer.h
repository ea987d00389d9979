// Reply text of numbers and numeric arrays, written straight from the numbers.
//
// The text is byte for byte what the reply writer (jsoncpp's stream writer
// with "precision" 16 and "indentation" "", see ReplyText in
// json_conversions.h) writes for the same values held in JSON values:
//  - a double as printf "%.16g" (16 significant digits, correctly rounded,
//    ties to even, trailing zeros dropped, exponent notation below 1e-4 and
//    from 1e16 on), with ".0" appended when that text has neither a point nor
//    an exponent (3 -> "3.0", -0 -> "-0.0"); NaN as "null", infinities as
//    "1e+9999" and "-1e+9999";
//  - an integer in decimal;
//  - an array as "[" + its elements joined by "," + "]", "[]" when empty.
// Building a jsoncpp value tree for a million numbers and writing it costs far
// more than the numbers themselves; large numeric replies take this road.
//
// Thread-safety: every function is re-entrant.
#ifndef FRONTEND_JSON_NUMBER_WRITER_H_
#define FRONTEND_JSON_NUMBER_WRITER_H_

#include <cstdint>
#include <string>

#include "absl/types/span.h"

namespace frontend {

// Appends `value` to `out` as the reply writer writes a double.
void AppendJsonDouble(double value, std::string* out);

// The same with up to `significant_digits` significant digits (printf
// "%.<significant_digits>g", with the same ".0", NaN and infinity rules): a
// double read as a text argument is written with 17.
// REQUIRES: 1 <= significant_digits <= 17.
void AppendJsonDouble(double value, int significant_digits, std::string* out);

// Appends `value` to `out` in decimal.
void AppendJsonInt(int64_t value, std::string* out);

// Appends the array of `values` to `out`.
void AppendJsonArray(absl::Span<const double> values, std::string* out);
void AppendJsonArray(absl::Span<const int32_t> values, std::string* out);
void AppendJsonArray(absl::Span<const int64_t> values, std::string* out);

}  // namespace frontend

#endif  // FRONTEND_JSON_NUMBER_WRITER_H_
