// Value forms of the command protocol.
//
// Replies: engine results become JSON values with the encoders below, and a
// reply value becomes one line of text with ReplyText. Pairs are written as
// tuple objects {"__tuple__": true, "items": [first, second]} so that the
// controller can tell them from lists.
//
// Requests: each element of a request's "args" array is read as the kind a
// command needs with the Json*Arg readers. A missing element is JSON null and
// reads as 0, 0.0, false, "" or an empty vector. A value that cannot stand
// for the kind (a string where a number is read, an object where a text is
// read, an integer outside the 32-bit range where an int is read, ...) gives
// an INVALID_ARGUMENT status; no reader ever throws or aborts.
//
// Thread-safety: every function is re-entrant.
#ifndef FRONTEND_JSON_CONVERSIONS_H_
#define FRONTEND_JSON_CONVERSIONS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "engine/eda_tool.h"
#include "json/value.h"

namespace veldrana {
struct FakeNet;
}  // namespace veldrana

namespace frontend {

// ---- Reply encoders ----

// {"message": status message ("" when OK), "ok": status.ok()}. The canonical
// code is not sent.
Json::Value StatusToJson(const absl::Status& status);

// {"__tuple__": true, "items": [first, second]} with two doubles.
Json::Value DoublePairToJson(const std::pair<double, double>& pair);

// {"__tuple__": true, "items": [first, second]} with two integers.
Json::Value IntPairToJson(const std::pair<int32_t, int32_t>& pair);

// An array of the values in order; [] when empty.
Json::Value IntVectorToJson(absl::Span<const int32_t> values);
Json::Value DoubleVectorToJson(absl::Span<const double> values);

// {"__tuple__": true, "items": [first array, second array]}.
Json::Value IntVectorPairToJson(absl::Span<const int32_t> first,
                                absl::Span<const int32_t> second);

// An array of arrays of doubles, in order.
Json::Value DoubleVectorsToJson(const std::vector<std::vector<double>>& values);

// The fake-net list: an array with, per fake net in order, {"__tuple__":
// true, "items": [weight, [node indices]]}; [] when empty.
Json::Value FakeNetsToJson(const std::vector<veldrana::FakeNet>& nets);

// Writes `reply` as one compact line: 16 significant digits for doubles,
// no blanks, members in byte order of their names, non-ASCII characters as
// \u escapes, followed by "\n". The bytes are those of jsoncpp's stream
// writer with "precision" 16 and "indentation" "", written without it (no
// stream, no locale); AppendReplyText appends them to `out`.
std::string ReplyText(const Json::Value& reply);
void AppendReplyText(const Json::Value& reply, std::string* out);

// ---- Argument readers ----

// Integer test: true for a JSON integer in the 32-bit signed range and for
// a number without fractional part within -2147483648..2147483647; false for
// every other value.
bool IsJsonInt32(const Json::Value& value);

// null -> 0; bool -> 0 or 1; integer -> itself when it fits 32 bits;
// fractional number -> truncated toward zero when within the 32-bit range.
// Fails for other integers and numbers, strings, arrays and objects.
absl::StatusOr<int32_t> JsonToInt(const Json::Value& value);

// null -> 0.0; bool -> 0.0 or 1.0; numbers -> their value. Fails for
// strings, arrays and objects.
absl::StatusOr<double> JsonToDouble(const Json::Value& value);

// null -> false; bool -> itself; number -> true when not 0 (and not NaN).
// Fails for strings, arrays and objects.
absl::StatusOr<bool> JsonToBool(const Json::Value& value);

// null -> ""; bool -> "true"/"false"; integer -> its decimal digits;
// fractional number -> written as in replies but with up to 17 significant
// digits; string -> itself. Fails for arrays and objects.
absl::StatusOr<std::string> JsonToText(const Json::Value& value);

// An array -> each element read with JsonToInt / JsonToDouble, in order
// (fails when an element fails); null, bools, numbers and strings -> an
// empty vector. Fails for objects.
absl::StatusOr<std::vector<int32_t>> JsonToIntVector(const Json::Value& value);
absl::StatusOr<std::vector<double>> JsonToDoubleVector(const Json::Value& value);

// ---- Tool names ----

// The place-and-route dialect of a tool name (engine/eda_tool.h): "dct" ->
// kEdaToolDct, "innovus" -> kEdaToolInnovus, "icc2" -> kEdaToolIcc2, by
// exact match. Any other text is INVALID_ARGUMENT "Unsupported tool: " + name.
absl::StatusOr<veldrana::EdaTool> ParseEdaTool(absl::string_view name);

}  // namespace frontend

#endif  // FRONTEND_JSON_CONVERSIONS_H_
