/*
 * Holds a command's reply as one of six alternatives: a JSON value, a status, a vector of doubles,
 * int32 or int64 numbers, or a pair of int64 and int32 vectors, each built by a factory that moves
 * its argument in. ToJson turns whichever alternative is held into a jsoncpp tree by visiting the
 * variant with one lambda per case. AppendText writes the same reply as text, handing JSON values
 * and statuses to the reply writers and writing numeric arrays straight into the caller's buffer.
 * Text is AppendText into a fresh string.
 */
#include "frontend/reply_value.h"

#include <utility>

#include "frontend/json_conversions.h"
#include "frontend/json_number_writer.h"

// GCC 12 reports the vectors inside a moved std::variant as possibly used
// uninitialised when the variant has several vector alternatives; the moves
// are the library's own and sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace frontend {
namespace {

// Merges the lambdas into one visitor, so std::visit calls the lambda whose parameter matches the
// alternative held; the guide below lets Overloaded{...} take its lambda types from its arguments.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ReplyValue::ReplyValue(Json::Value value) : value_(std::move(value)) {}

ReplyValue ReplyValue::Status(absl::Status status) {
  return ReplyValue(Value(std::move(status)));
}

ReplyValue ReplyValue::DoubleArray(std::vector<double> values) {
  return ReplyValue(Value(std::move(values)));
}

ReplyValue ReplyValue::IntArray(std::vector<int32_t> values) {
  return ReplyValue(Value(std::move(values)));
}

ReplyValue ReplyValue::Int64Array(std::vector<int64_t> values) {
  return ReplyValue(Value(std::move(values)));
}

ReplyValue ReplyValue::Int64AndIntArrays(std::vector<int64_t> first,
                                         std::vector<int32_t> second) {
  // Both vectors are moved into the pair, so a factory call costs no copy of the numbers.
  return ReplyValue(Value(Int64AndIntPair{std::move(first), std::move(second)}));
}

namespace {

// Each element is widened to Json::Int64, so the extremes of int64_t stay exact integers in the
// tree; an empty vector gives an empty array, not null.
Json::Value Int64VectorToJsonArray(const std::vector<int64_t>& values) {
  Json::Value array(Json::arrayValue);
  for (const int64_t value : values) array.append(Json::Value(static_cast<Json::Int64>(value)));
  return array;
}

}  // namespace

Json::Value ReplyValue::ToJson() const {
  return std::visit(
      Overloaded{
          [](const Json::Value& value) { return value; },
          [](const absl::Status& status) { return StatusToJson(status); },
          [](const std::vector<double>& values) { return DoubleVectorToJson(values); },
          [](const std::vector<int32_t>& values) { return IntVectorToJson(values); },
          [](const std::vector<int64_t>& values) { return Int64VectorToJsonArray(values); },
          [](const Int64AndIntPair& pair) {
            Json::Value tuple(Json::objectValue);
            tuple["__tuple__"] = true;
            // `items` refers into `tuple`, so the two appends below fill tuple["items"] in place,
            // first then second.
            Json::Value& items = tuple["items"] = Json::Value(Json::arrayValue);
            items.append(Int64VectorToJsonArray(pair.first));
            items.append(IntVectorToJson(pair.second));
            return tuple;
          },
      },
      value_);
}

std::string ReplyValue::Text() const {
  std::string text;
  AppendText(&text);
  return text;
}

void ReplyValue::AppendText(std::string* out) const {
  std::string& text = *out;
  std::visit(Overloaded{
                 [&text](const Json::Value& value) { AppendReplyText(value, &text); },
                 [&text](const absl::Status& status) { AppendStatusReplyText(status, &text); },
                 [&text](const Int64AndIntPair& pair) {
                   // The writer orders members by name: "__tuple__" first.
                   text.append(R"({"__tuple__":true,"items":[)");
                   // AppendJsonArray adds no line end (the generic case appends its own), so the
                   // two arrays are joined by a comma and the tuple gets one final "\n".
                   AppendJsonArray(pair.first, &text);
                   text.push_back(',');
                   AppendJsonArray(pair.second, &text);
                   text.append("]}\n");
                 },
                 [&text](const auto& values) {
                   AppendJsonArray(values, &text);
                   text.push_back('\n');
                 },
             },
             value_);
}

}  // namespace frontend
