#include "frontend/reply_value.h"

#include <utility>

#include "frontend/json_conversions.h"
#include "frontend/json_number_writer.h"

namespace frontend {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ReplyValue::ReplyValue(Json::Value value) : value_(std::move(value)) {}

ReplyValue ReplyValue::DoubleArray(std::vector<double> values) {
  return ReplyValue(Value(std::move(values)));
}

ReplyValue ReplyValue::IntArray(std::vector<int32_t> values) {
  return ReplyValue(Value(std::move(values)));
}

ReplyValue ReplyValue::Int64Array(std::vector<int64_t> values) {
  return ReplyValue(Value(std::move(values)));
}

Json::Value ReplyValue::ToJson() const {
  return std::visit(
      Overloaded{
          [](const Json::Value& value) { return value; },
          [](const std::vector<double>& values) { return DoubleVectorToJson(values); },
          [](const std::vector<int32_t>& values) { return IntVectorToJson(values); },
          [](const std::vector<int64_t>& values) {
            Json::Value array(Json::arrayValue);
            for (const int64_t value : values) {
              array.append(Json::Value(static_cast<Json::Int64>(value)));
            }
            return array;
          },
      },
      value_);
}

std::string ReplyValue::Text() const {
  if (const Json::Value* value = std::get_if<Json::Value>(&value_)) {
    return ReplyText(*value);
  }
  std::string text;
  std::visit(Overloaded{
                 [](const Json::Value&) {},
                 [&text](const auto& values) { AppendJsonArray(values, &text); },
             },
             value_);
  text.push_back('\n');
  return text;
}

}  // namespace frontend
