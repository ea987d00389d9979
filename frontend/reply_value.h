// A command's reply before it is written as text.
//
// Most replies are jsoncpp values, written by ReplyText (json_conversions.h).
// Status replies, the answer to every move, are kept as the status and
// written straight to text, which spares the value tree of each.
// Numeric arrays that may hold millions of entries (density and congestion
// maps, node masks, adjacency matrices) are kept as their numbers instead and
// written straight to text by json_number_writer.h: building a jsoncpp value
// tree for them and writing it costs an order of magnitude more. Either way
// the text is the same bytes.
//
// Thread-safety: a ReplyValue is a value; distinct objects may be used from
// distinct threads.
#ifndef FRONTEND_REPLY_VALUE_H_
#define FRONTEND_REPLY_VALUE_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "json/value.h"

namespace frontend {

class ReplyValue {
 public:
  // A reply held as a JSON value. Implicit, so that a command replying with a
  // JSON value can return one where a ReplyValue is expected.
  ReplyValue(Json::Value value);  // NOLINT(google-explicit-constructor)

  // The status form {"message": ..., "ok": ...} of `status`, kept as the
  // status: written without a value tree.
  static ReplyValue Status(absl::Status status);

  // Numeric arrays, kept as their numbers.
  static ReplyValue DoubleArray(std::vector<double> values);
  static ReplyValue IntArray(std::vector<int32_t> values);
  static ReplyValue Int64Array(std::vector<int64_t> values);
  // The pair (first, second), written as a tuple reply
  // {"__tuple__":true,"items":[first,second]}.
  static ReplyValue Int64AndIntArrays(std::vector<int64_t> first, std::vector<int32_t> second);

  ReplyValue(ReplyValue&&) = default;
  ReplyValue& operator=(ReplyValue&&) = default;

  // The reply as a JSON value; a numeric array becomes an array value of
  // doubles or integers.
  Json::Value ToJson() const;

  // The reply text: one JSON text followed by "\n", the same bytes as
  // ReplyText(ToJson()). AppendText appends it to `out`, so that a caller
  // can keep one buffer for every reply.
  std::string Text() const;
  void AppendText(std::string* out) const;

 private:
  struct Int64AndIntPair {
    std::vector<int64_t> first;
    std::vector<int32_t> second;
  };
  using Value = std::variant<Json::Value, absl::Status, std::vector<double>, std::vector<int32_t>,
                             std::vector<int64_t>, Int64AndIntPair>;
  explicit ReplyValue(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace frontend

#endif  // FRONTEND_REPLY_VALUE_H_
