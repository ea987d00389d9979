#include "frontend/json_conversions.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "engine/placement_cost.h"
#include "frontend/json_number_writer.h"
#include "json/writer.h"

namespace frontend {
namespace {

constexpr double kMinInt32 = std::numeric_limits<int32_t>::min();
constexpr double kMaxInt32 = std::numeric_limits<int32_t>::max();

const char* KindName(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
    case Json::uintValue:
      return "an integer";
    case Json::realValue:
      return "a number";
    case Json::stringValue:
      return "a string";
    case Json::booleanValue:
      return "a bool";
    case Json::arrayValue:
      return "an array";
    case Json::objectValue:
      return "an object";
  }
  return "an unknown value";
}

absl::Status CannotRead(absl::string_view kind, const Json::Value& value) {
  return absl::InvalidArgumentError(
      absl::StrCat("Expected ", kind, " but got ", KindName(value)));
}

Json::Value Tuple(Json::Value first, Json::Value second) {
  Json::Value tuple(Json::objectValue);
  tuple["__tuple__"] = true;
  Json::Value& items = tuple["items"] = Json::Value(Json::arrayValue);
  items.append(std::move(first));
  items.append(std::move(second));
  return tuple;
}

std::unique_ptr<Json::StreamWriter> NewReplyWriter() {
  Json::StreamWriterBuilder builder;
  builder.settings_["precision"] = 16;
  builder.settings_["indentation"] = "";
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

template <typename T, typename Reader>
absl::StatusOr<std::vector<T>> JsonToVector(const Json::Value& value,
                                            absl::string_view kind,
                                            Reader read) {
  std::vector<T> result;
  if (value.isObject()) return CannotRead(kind, value);
  if (!value.isArray()) return result;
  result.reserve(value.size());
  for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
    absl::StatusOr<T> element = read(value[i]);
    if (!element.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Element ", i, ": ", element.status().message()));
    }
    result.push_back(*element);
  }
  return result;
}

}  // namespace

Json::Value StatusToJson(const absl::Status& status) {
  Json::Value reply(Json::objectValue);
  reply["ok"] = status.ok();
  reply["message"] =
      Json::Value(status.message().data(),
                  status.message().data() + status.message().size());
  return reply;
}

Json::Value DoublePairToJson(const std::pair<double, double>& pair) {
  return Tuple(Json::Value(pair.first), Json::Value(pair.second));
}

Json::Value IntPairToJson(const std::pair<int32_t, int32_t>& pair) {
  return Tuple(Json::Value(pair.first), Json::Value(pair.second));
}

Json::Value IntVectorToJson(absl::Span<const int32_t> values) {
  Json::Value array(Json::arrayValue);
  array.resize(static_cast<Json::ArrayIndex>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    array[static_cast<Json::ArrayIndex>(i)] = values[i];
  }
  return array;
}

Json::Value DoubleVectorToJson(absl::Span<const double> values) {
  Json::Value array(Json::arrayValue);
  array.resize(static_cast<Json::ArrayIndex>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    array[static_cast<Json::ArrayIndex>(i)] = values[i];
  }
  return array;
}

Json::Value IntVectorPairToJson(absl::Span<const int32_t> first,
                                absl::Span<const int32_t> second) {
  return Tuple(IntVectorToJson(first), IntVectorToJson(second));
}

Json::Value DoubleVectorsToJson(const std::vector<std::vector<double>>& values) {
  Json::Value array(Json::arrayValue);
  for (const std::vector<double>& inner : values) {
    array.append(DoubleVectorToJson(inner));
  }
  return array;
}

Json::Value FakeNetsToJson(const std::vector<veldrana::FakeNet>& nets) {
  Json::Value array(Json::arrayValue);
  for (const veldrana::FakeNet& net : nets) {
    array.append(Tuple(Json::Value(net.weight), IntVectorToJson(net.node_indices)));
  }
  return array;
}

namespace {

// jsoncpp's own text of `value` with the reply settings. Used only for the
// strings it escapes by decoding UTF-8 (see AppendQuoted).
std::string JsoncppReplyText(const Json::Value& value) {
  // The writer keeps no state between documents; one per thread saves
  // building it for every string.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = NewReplyWriter();
  std::ostringstream out;
  writer->write(value, &out);
  return std::move(out).str();
}

// Appends the quoted text of the string [begin, end) as the reply writer
// writes it: '"' and '\\' escaped with a backslash, the control characters
// with their short escapes (\b \f \n \r \t) or as \u00xx, every other
// ASCII byte as it is. A string with a byte of 0x80 or above is written by
// jsoncpp itself, which decodes it as UTF-8 and escapes each character as
// \uXXXX (surrogate pairs above U+FFFF, its own replacement for broken
// sequences): such strings are rare in replies (node names and messages are
// ASCII), and its rules are then followed by construction.
void AppendQuoted(const char* begin, const char* end, std::string* out) {
  for (const char* p = begin; p != end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      out->append(JsoncppReplyText(Json::Value(begin, end)));
      return;
    }
  }
  out->push_back('"');
  const char* run = begin;
  for (const char* p = begin; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(escape, sizeof(escape));
      }
    }
  }
  out->append(run, end);
  out->push_back('"');
}

// Appends `value` as jsoncpp's stream writer writes it with "precision" 16
// and "indentation" "" (the values here carry no comments): no blanks,
// members in the order of the value's map (byte order of their names).
void AppendValue(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      return;
    case Json::intValue:
      AppendJsonInt(value.asLargestInt(), out);
      return;
    case Json::uintValue: {
      char buffer[24];
      out->append(buffer, std::to_chars(buffer, buffer + sizeof(buffer),
                                        value.asLargestUInt()).ptr);
      return;
    }
    case Json::realValue:
      AppendJsonDouble(value.asDouble(), out);
      return;
    case Json::stringValue: {
      const char* begin;
      const char* end;
      // jsoncpp writes nothing for a string value without storage.
      if (value.getString(&begin, &end)) AppendQuoted(begin, end, out);
      return;
    }
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      return;
    case Json::arrayValue: {
      const Json::ArrayIndex size = value.size();
      out->push_back('[');
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i != 0) out->push_back(',');
        AppendValue(value[i], out);
      }
      out->push_back(']');
      return;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        const char* name_end;
        const char* name = it.memberName(&name_end);
        AppendQuoted(name, name_end, out);
        out->push_back(':');
        AppendValue(*it, out);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendReplyText(const Json::Value& reply, std::string* out) {
  AppendValue(reply, out);
  out->push_back('\n');
}

std::string ReplyText(const Json::Value& reply) {
  std::string text;
  AppendReplyText(reply, &text);
  return text;
}

bool IsJsonInt32(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      // jsoncpp's test: an integer in range, or an integral double within
      // [-2^31, 2^31 - 1].
      return value.isInt();
    default:
      return false;
  }
}

absl::StatusOr<int32_t> JsonToInt(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return 0;
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    case Json::intValue: {
      const int64_t v = value.asInt64();
      if (v < kMinInt32 || v > kMaxInt32) break;
      return static_cast<int32_t>(v);
    }
    case Json::uintValue: {
      const uint64_t v = value.asUInt64();
      if (v > static_cast<uint64_t>(kMaxInt32)) break;
      return static_cast<int32_t>(v);
    }
    case Json::realValue: {
      const double v = value.asDouble();
      // Also false for NaN.
      if (!(v >= kMinInt32 && v <= kMaxInt32)) break;
      return static_cast<int32_t>(v);  // truncates toward zero
    }
    default:
      return CannotRead("an int", value);
  }
  // The number as a reply would write it.
  std::string number;
  if (value.type() == Json::realValue) {
    AppendJsonDouble(value.asDouble(), &number);
  } else {
    number = value.asString();
  }
  return absl::InvalidArgumentError(
      absl::StrCat("Int argument out of the 32-bit range: ", number));
}

absl::StatusOr<double> JsonToDouble(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return 0.0;
    case Json::booleanValue:
      return value.asBool() ? 1.0 : 0.0;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble();
    default:
      return CannotRead("a double", value);
  }
}

absl::StatusOr<bool> JsonToBool(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return false;
    case Json::booleanValue:
      return value.asBool();
    case Json::intValue:
      return value.asInt64() != 0;
    case Json::uintValue:
      return value.asUInt64() != 0;
    case Json::realValue: {
      const double v = value.asDouble();
      return v != 0 && !std::isnan(v);
    }
    default:
      return CannotRead("a bool", value);
  }
}

absl::StatusOr<std::string> JsonToText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return std::string();
    case Json::booleanValue:
      return std::string(value.asBool() ? "true" : "false");
    case Json::intValue:
      return absl::StrCat(value.asInt64());
    case Json::uintValue:
      return absl::StrCat(value.asUInt64());
    case Json::realValue:
      return Json::valueToString(value.asDouble(), 17,
                                 Json::PrecisionType::significantDigits);
    case Json::stringValue: {
      // Keeps zero bytes that a \u0000 escape put inside.
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      return std::string(begin, end);
    }
    default:
      return CannotRead("a text", value);
  }
}

absl::StatusOr<std::vector<int32_t>> JsonToIntVector(const Json::Value& value) {
  return JsonToVector<int32_t>(value, "an int array", JsonToInt);
}

absl::StatusOr<std::vector<double>> JsonToDoubleVector(
    const Json::Value& value) {
  return JsonToVector<double>(value, "a double array", JsonToDouble);
}

absl::StatusOr<veldrana::EdaTool> ParseEdaTool(absl::string_view name) {
  if (name == "dct") return veldrana::kEdaToolDct;
  if (name == "innovus") return veldrana::kEdaToolInnovus;
  if (name == "icc2") return veldrana::kEdaToolIcc2;
  return absl::InvalidArgumentError(absl::StrCat("Unsupported tool: ", name));
}

}  // namespace frontend
