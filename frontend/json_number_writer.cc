#include "frontend/json_number_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace frontend {
namespace {

// Room for any number's text: the longest double text has 24 bytes at 17
// digits ("-2.2250738585072014e-308"), the longest 64-bit integer 20.
constexpr size_t kMaxNumberLength = 32;

// The reply writer's significant digits.
constexpr int kReplyDigits = 16;

// Writes the text of `value` with up to `digits` significant digits at `p`
// and returns the end of it.
// REQUIRES: kMaxNumberLength bytes of room at `p`; 1 <= digits <= 17.
char* WriteDouble(double value, int digits, char* p) {
  if (std::isnan(value)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (std::isinf(value)) {
    if (value < 0) *p++ = '-';
    std::memcpy(p, "1e+9999", 7);
    return p + 7;
  }
  // Precision-bound general form: as printf "%.<digits>g" in the C locale.
  const std::to_chars_result result =
      std::to_chars(p, p + kMaxNumberLength, value, std::chars_format::general, digits);
  char* end = result.ptr;
  for (char* c = p; c != end; ++c) {
    if (*c == '.' || *c == 'e') return end;
  }
  end[0] = '.';
  end[1] = '0';
  return end + 2;
}

char* WriteInt(int64_t value, char* p) {
  return std::to_chars(p, p + kMaxNumberLength, value).ptr;
}

char* WriteNumber(double value, char* p) { return WriteDouble(value, kReplyDigits, p); }
char* WriteNumber(int32_t value, char* p) { return WriteInt(value, p); }
char* WriteNumber(int64_t value, char* p) { return WriteInt(value, p); }

// The longest text of one element of each kind.
template <typename T>
constexpr size_t kMaxLength = 23;
template <>
constexpr size_t kMaxLength<int32_t> = 11;  // "-2147483648"
template <>
constexpr size_t kMaxLength<int64_t> = 20;  // "-9223372036854775808"

// Writes the array through a small buffer into `out`, whose room for the
// longest possible text is reserved first so that it never moves.
template <typename T>
void AppendArray(absl::Span<const T> values, std::string* out) {
  out->reserve(out->size() + 2 + values.size() * (kMaxLength<T> + 1));
  constexpr size_t kChunk = 8192;
  char buffer[kChunk];
  char* p = buffer;
  *p++ = '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (p > buffer + kChunk - kMaxNumberLength - 2) {
      out->append(buffer, p - buffer);
      p = buffer;
    }
    if (i != 0) *p++ = ',';
    p = WriteNumber(values[i], p);
  }
  *p++ = ']';
  out->append(buffer, p - buffer);
}

}  // namespace

void AppendJsonDouble(double value, std::string* out) {
  AppendJsonDouble(value, kReplyDigits, out);
}

void AppendJsonDouble(double value, int significant_digits, std::string* out) {
  char buffer[kMaxNumberLength];
  out->append(buffer, WriteDouble(value, significant_digits, buffer) - buffer);
}

void AppendJsonInt(int64_t value, std::string* out) {
  char buffer[kMaxNumberLength];
  out->append(buffer, WriteInt(value, buffer) - buffer);
}

void AppendJsonArray(absl::Span<const double> values, std::string* out) {
  AppendArray(values, out);
}
void AppendJsonArray(absl::Span<const int32_t> values, std::string* out) {
  AppendArray(values, out);
}
void AppendJsonArray(absl::Span<const int64_t> values, std::string* out) {
  AppendArray(values, out);
}

}  // namespace frontend
