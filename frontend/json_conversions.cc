#include "frontend/json_conversions.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "absl/strings/str_cat.h"
#include "engine/placement_cost.h"
#include "frontend/json_number_writer.h"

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

// jsoncpp's decoding of a byte of 0x80 or above in a string it writes
// (json_writer.cpp, utf8ToCodepoint, emitUTF8 off): the byte at *p leads a
// sequence of two (below 0xE0, continuation bytes included), three (below
// 0xF0) or four (below 0xF8) bytes, whose following bytes are taken
// unchecked; a sequence cut by the end of the string, an overlong form, an
// encoded surrogate and a byte of 0xF8 or above give U+FFFD. Leaves *p on
// the sequence's last byte (on the lead byte when it gave U+FFFD for a cut
// sequence or for 0xF8 and above).
uint32_t JsoncppCodePoint(const char** p, const char* end) {
  constexpr uint32_t kReplacement = 0xFFFD;
  const char* const s = *p;
  const uint32_t lead = static_cast<unsigned char>(s[0]);
  const auto next = [s](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  if (lead < 0xE0) {
    if (end - s < 2) return kReplacement;
    const uint32_t code = ((lead & 0x1F) << 6) | (next(1) & 0x3F);
    *p = s + 1;
    return code < 0x80 ? kReplacement : code;
  }
  if (lead < 0xF0) {
    if (end - s < 3) return kReplacement;
    const uint32_t code = ((lead & 0x0F) << 12) | ((next(1) & 0x3F) << 6) | (next(2) & 0x3F);
    *p = s + 2;
    if (code >= 0xD800 && code <= 0xDFFF) return kReplacement;
    return code < 0x800 ? kReplacement : code;
  }
  if (lead < 0xF8) {
    if (end - s < 4) return kReplacement;
    const uint32_t code = ((lead & 0x07) << 18) | ((next(1) & 0x3F) << 12) |
                          ((next(2) & 0x3F) << 6) | (next(3) & 0x3F);
    *p = s + 3;
    return code < 0x10000 ? kReplacement : code;
  }
  return kReplacement;
}

// Appends "\u" and the four lowercase hex digits of the 16 bits `unit`.
void AppendUnicodeEscape(uint32_t unit, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15],
                         kHex[(unit >> 4) & 15], kHex[unit & 15]};
  out->append(escape, sizeof(escape));
}

// Appends the quoted text of the string [begin, end) as jsoncpp's reply
// writer writes it: '"' and '\\' escaped with a backslash, the control
// characters with their short escapes (\b \f \n \r \t) or as \u00xx,
// every other ASCII byte as it is, and a byte of 0x80 or above decoded as
// jsoncpp decodes it (JsoncppCodePoint) and written as \uXXXX, a character
// above U+FFFF as its surrogate pair. Allocates nothing when `out` has room
// for the text (at most six bytes a byte of the string, and the quotes): a
// status reply written into a buffer with room cannot run out of memory.
void AppendQuoted(const char* begin, const char* end, std::string* out) {
  out->push_back('"');
  const char* run = begin;
  for (const char* p = begin; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    out->append(run, p);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          AppendUnicodeEscape(c, out);
        } else {
          const uint32_t code = JsoncppCodePoint(&p, end);
          if (code < 0x10000) {
            AppendUnicodeEscape(code, out);
          } else {
            AppendUnicodeEscape(0xD800 + (((code - 0x10000) >> 10) & 0x3FF), out);
            AppendUnicodeEscape(0xDC00 + ((code - 0x10000) & 0x3FF), out);
          }
        }
    }
    run = p + 1;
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

void AppendStatusReplyText(const absl::Status& status, std::string* out) {
  // Members in byte order of their names, as the writer orders them.
  out->append("{\"message\":");
  const absl::string_view message = status.message();
  AppendQuoted(message.data(), message.data() + message.size(), out);
  out->append(status.ok() ? ",\"ok\":true}\n" : ",\"ok\":false}\n");
}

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
    case Json::realValue: {
      // jsoncpp's valueToString(value, 17, significantDigits), without
      // printf.
      std::string text;
      AppendJsonDouble(value.asDouble(), 17, &text);
      return text;
    }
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
