/*
 * Checks the reply encoders, the reply text writer and the argument readers against fixed tables,
 * and checks ReplyText byte for byte against jsoncpp's stream writer with "precision" 16 and
 * "indentation" "". The writer comparisons use random value trees from RandomValue, every string
 * of one and two bytes, and random strings of high bytes. J parses test input and Text shortens
 * ReplyText. Status replies are appended after a prefix, so each test shows that the text is added
 * to what `out` already holds.
 */
#include "frontend/json_conversions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "engine/placement_cost.h"
#include "frontend/json_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/writer.h"

namespace frontend {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parses `text` with jsoncpp (test input only).
Json::Value J(const std::string& text) {
  // A literal that fails to parse records a failure and yields null, so the rest of a table still
  // runs.
  absl::StatusOr<Json::Value> value = ParseJsonForTest(text);
  EXPECT_TRUE(value.ok()) << text << ": " << value.status();
  return value.value_or(Json::Value());
}

std::string Text(const Json::Value& value) { return ReplyText(value); }

TEST(ReplyTextTest, Forms) {
  // Members come in byte order of their names, so "message" precedes "ok"; an OK status sends an
  // empty message.
  EXPECT_EQ(Text(StatusToJson(absl::OkStatus())), "{\"message\":\"\",\"ok\":true}\n");
  EXPECT_EQ(Text(StatusToJson(absl::OutOfRangeError("Node index 9 out of range."))),
            "{\"message\":\"Node index 9 out of range.\",\"ok\":false}\n");
  // Doubles gain ".0" when their text has no point or exponent (1 -> "1.0"), while the integer
  // pair below keeps "10".
  EXPECT_EQ(Text(DoublePairToJson({1, 2.5})),
            "{\"__tuple__\":true,\"items\":[1.0,2.5]}\n");
  EXPECT_EQ(Text(DoublePairToJson({0, 0})),
            "{\"__tuple__\":true,\"items\":[0.0,0.0]}\n");
  EXPECT_EQ(Text(IntPairToJson({10, 10})),
            "{\"__tuple__\":true,\"items\":[10,10]}\n");
  EXPECT_EQ(Text(IntVectorToJson(std::vector<int32_t>{0, 3, 7})), "[0,3,7]\n");
  EXPECT_EQ(Text(IntVectorToJson({})), "[]\n");
  EXPECT_EQ(Text(DoubleVectorToJson({})), "[]\n");
  EXPECT_EQ(Text(DoubleVectorToJson(std::vector<double>{1, 0.5})), "[1.0,0.5]\n");
  EXPECT_EQ(Text(DoubleVectorsToJson({{}, {}})), "[[],[]]\n");
  EXPECT_EQ(Text(DoubleVectorsToJson({{1, 2, 3, 4, 0.5}})),
            "[[1.0,2.0,3.0,4.0,0.5]]\n");
  EXPECT_EQ(Text(IntVectorPairToJson(std::vector<int32_t>{1, 2},
                                     std::vector<int32_t>{})),
            "{\"__tuple__\":true,\"items\":[[1,2],[]]}\n");
  // Each braced FakeNet is {weight, node indices}: {1, {4, 9}} becomes the tuple [1.0, [4, 9]].
  EXPECT_EQ(Text(FakeNetsToJson({{1, {4, 9}}, {0.5, {}}})),
            "[{\"__tuple__\":true,\"items\":[1.0,[4,9]]},"
            "{\"__tuple__\":true,\"items\":[0.5,[]]}]\n");
  EXPECT_EQ(Text(FakeNetsToJson({})), "[]\n");
  EXPECT_EQ(Text(Json::Value()), "null\n");
  EXPECT_EQ(Text(Json::Value(true)), "true\n");
  // Json::Value(3) holds an integer, so no ".0" is added.
  EXPECT_EQ(Text(Json::Value(3)), "3\n");
}

TEST(ReplyTextTest, Doubles) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {3, "3.0\n"},
      {0.1 + 0.2, "0.3\n"},
      {1e21, "1e+21\n"},
      {static_cast<double>(0.1f), "0.1000000014901161\n"},
      {-2.5, "-2.5\n"},
      {std::numeric_limits<double>::quiet_NaN(), "null\n"},
      {std::numeric_limits<double>::infinity(), "1e+9999\n"},
      {-std::numeric_limits<double>::infinity(), "-1e+9999\n"},
      {-std::numeric_limits<double>::max(), "-1.797693134862316e+308\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(Json::Value(c.value)), c.text) << c.value;
  }
}

TEST(ReplyTextTest, StringEscapes) {
  EXPECT_EQ(Text(Json::Value("a\"b\\c\n\t\x01")),
            "\"a\\\"b\\\\c\\n\\t\\u0001\"\n");
  // Beyond ASCII: \u escapes, surrogate pairs beyond the basic plane.
  EXPECT_EQ(Text(Json::Value("\xC3\xA9")), "\"\\u00e9\"\n");
  EXPECT_EQ(Text(Json::Value("\xF0\x9F\x98\x80")), "\"\\ud83d\\ude00\"\n");
}

// A random value tree: every kind of value, strings and member names of
// random bytes (quotes, backslashes, control characters, zero bytes, UTF-8
// and broken UTF-8), integers of every range, doubles from their bits.
Json::Value RandomValue(std::mt19937_64& rng, int depth) {
  // Builds 0 to 5 pieces, so the text may be empty; one piece in four is a single random byte, the
  // rest come from kPieces, which includes broken and overlong UTF-8.
  const auto random_text = [&rng] {
    static const std::string kPieces[] = {
        "a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\b", "\f", "\r", std::string(1, '\0'),
        "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\xc3", "\x80", "\xff", "\xed\xa0\x80", "\xc0\xaf", "GetCost"};
    std::string text;
    for (int n = rng() % 6; n > 0; --n) {
      text += rng() % 4 == 0 ? std::string(1, static_cast<char>(rng()))
                             : kPieces[rng() % (sizeof(kPieces) / sizeof(kPieces[0]))];
    }
    return text;
  };
  // Past depth 3 only kinds 0 to 5 are drawn, all scalars, so no tree grows deeper than five
  // levels.
  switch (rng() % (depth > 3 ? 6 : 8)) {
    case 0: return Json::Value();
    case 1: return Json::Value(rng() % 2 == 0);
    // Shifting by a random 0..63 bits spreads the integers over every magnitude; the unsigned case
    // below also reaches values above the signed 64-bit range.
    case 2: return Json::Value(static_cast<Json::Int64>(rng()) >> (rng() % 64));
    case 3: return Json::Value(static_cast<Json::UInt64>(rng()) >> (rng() % 64));
    case 4: {
      const uint64_t bits = rng();
      double value;
      std::memcpy(&value, &bits, sizeof(value));
      // Half the doubles are replaced by multiples of 1/8 from -125 to 124.875 ((0 - 1000) / 8 to
      // (1999 - 1000) / 8), which are exact and often whole, so the ".0" rule is hit often.
      if (rng() % 2 == 0) value = static_cast<double>(static_cast<int64_t>(rng() % 2000) - 1000) / 8;
      return Json::Value(value);
    }
    case 5: {
      const std::string text = random_text();
      // Building from a begin and end pointer keeps embedded zero bytes.
      return Json::Value(text.data(), text.data() + text.size());
    }
    case 6: {
      Json::Value array(Json::arrayValue);
      for (int n = rng() % 5; n > 0; --n) array.append(RandomValue(rng, depth + 1));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      for (int n = rng() % 5; n > 0; --n) {
        const std::string name = random_text();
        // A repeated name overwrites the earlier member, so an object may hold fewer members than
        // drawn.
        object[name] = RandomValue(rng, depth + 1);
      }
      return object;
    }
  }
}

// The reply text is jsoncpp's stream writer's, byte for byte.
TEST(ReplyTextTest, EqualsJsoncppWriterOnRandomTrees) {
  Json::StreamWriterBuilder builder;
  builder["precision"] = 16;
  builder["indentation"] = "";
  // The fixed seed gives the same trees on every run.
  std::mt19937_64 rng(23);
  int mismatches = 0;
  for (int i = 0; i < 20000; ++i) {
    const Json::Value value = RandomValue(rng, 0);
    // writeString ends without a newline, so one is appended to match ReplyText.
    const std::string expected = Json::writeString(builder, value) + "\n";
    const std::string actual = ReplyText(value);
    // mismatches grows only on a mismatch, and only the first 10 are reported in detail.
    if (actual != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "case " << i << ":\n  " << actual << "  " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Strings are escaped as jsoncpp's writer escapes them, also where its
// decoding of bytes above 0x7f is its own (continuation bytes taken as
// leads, following bytes unchecked, sequences cut by the end): every string
// of one and two bytes, and random strings of bytes mostly above 0x7f.
TEST(ReplyTextTest, EscapesStringsAsJsoncppOnEveryShortString) {
  Json::StreamWriterBuilder builder;
  builder["precision"] = 16;
  builder["indentation"] = "";
  std::vector<std::string> texts;
  // 256 strings of one byte and 65536 of two bytes.
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    // 3 to 6 bytes each; one byte in eight is any value, the others have the high bit set
    // (0x80..0xff).
    for (int n = 3 + rng() % 4; n > 0; --n) {
      const uint64_t r = rng();
      text.push_back(static_cast<char>(r % 8 == 0 ? r >> 8 : 0x80 | ((r >> 8) & 0x7f)));
    }
    texts.push_back(text);
  }
  int mismatches = 0;
  for (const std::string& text : texts) {
    const Json::Value value(text.data(), text.data() + text.size());
    if (ReplyText(value) != Json::writeString(builder, value) + "\n" && ++mismatches <= 10) {
      ADD_FAILURE() << "bytes " << absl::CHexEscape(text) << ": " << ReplyText(value)
                    << " instead of " << Json::writeString(builder, value);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A status reply written without a value tree has the bytes of jsoncpp's
// writer on its status form: OK, and failures whose messages hold quotes,
// escapes, zero bytes, UTF-8 and broken UTF-8.
TEST(ReplyTextTest, StatusTextEqualsTheWriterOnItsStatusForm) {
  Json::StreamWriterBuilder builder;
  builder["precision"] = 16;
  builder["indentation"] = "";
  std::vector<absl::Status> statuses = {
      absl::OkStatus(), absl::OutOfRangeError("Node index 9 out of range."),
      absl::InternalError(""),
      absl::NotFoundError(std::string("a\"b\\c\n\0\x01\xc3\xa9\xff", 11))};
  std::mt19937_64 rng(5);
  while (statuses.size() < 2000) {
    // At depth 4 only scalar kinds are drawn, so about one value in six is a string; the loop
    // draws until 2000 statuses are gathered.
    const Json::Value value = RandomValue(rng, 4);
    if (value.isString()) statuses.push_back(absl::InvalidArgumentError(value.asString()));
  }
  for (const absl::Status& status : statuses) {
    // The "x" prefix must survive, which shows that the status text is appended.
    std::string text = "x";
    AppendStatusReplyText(status, &text);
    EXPECT_EQ(text, "x" + Json::writeString(builder, StatusToJson(status)) + "\n") << status;
  }
}

TEST(IntegerTestTest, Table) {
  EXPECT_TRUE(IsJsonInt32(J("3")));
  // A whole number written with a point still counts when it is within range.
  EXPECT_TRUE(IsJsonInt32(J("3.0")));
  EXPECT_TRUE(IsJsonInt32(J("-2147483648")));
  EXPECT_TRUE(IsJsonInt32(J("2147483647.0")));
  EXPECT_FALSE(IsJsonInt32(J("2147483648")));
  EXPECT_FALSE(IsJsonInt32(J("3.5")));
  EXPECT_FALSE(IsJsonInt32(J("\"3\"")));
  // A bool is not an integer here, though JsonToInt reads it as 0 or 1.
  EXPECT_FALSE(IsJsonInt32(J("true")));
  EXPECT_FALSE(IsJsonInt32(Json::Value()));
  EXPECT_FALSE(IsJsonInt32(J("[1]")));
  EXPECT_FALSE(IsJsonInt32(J("{}")));
}

TEST(ArgumentReaderTest, Int) {
  struct Case {
    const char* json;
    int32_t value;
  } cases[] = {
      {"null", 0},           {"true", 1},          {"false", 0},
      {"7", 7},              {"-7", -7},           {"7.9", 7},
      {"-7.9", -7},          {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"2147483646.5", 2147483646},                {"-2147483647.5", -2147483647},
  };
  for (const Case& c : cases) {
    absl::StatusOr<int32_t> v = JsonToInt(J(c.json));
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.status();
    EXPECT_EQ(*v, c.value) << c.json;
  }
  // 2147483647.5 fails because it is above 2147483647; 18446744073709551615 is the largest
  // unsigned 64-bit value.
  for (const char* bad : {"2147483648", "-2147483649", "2147483647.5", "1e300",
                          "18446744073709551615", "\"3\"", "[3]", "{}"}) {
    absl::StatusOr<int32_t> v = JsonToInt(J(bad));
    EXPECT_EQ(v.status().code(), absl::StatusCode::kInvalidArgument) << bad;
  }
}

TEST(ArgumentReaderTest, Double) {
  EXPECT_EQ(*JsonToDouble(Json::Value()), 0.0);
  EXPECT_EQ(*JsonToDouble(J("true")), 1.0);
  EXPECT_EQ(*JsonToDouble(J("12")), 12.0);
  // The largest unsigned 64-bit value reads as its nearest double, 2^64.
  EXPECT_EQ(*JsonToDouble(J("18446744073709551615")), 18446744073709551615.0);
  EXPECT_EQ(*JsonToDouble(J("-0.25")), -0.25);
  for (const char* bad : {"\"1\"", "[]", "{}"}) {
    EXPECT_FALSE(JsonToDouble(J(bad)).ok()) << bad;
  }
}

TEST(ArgumentReaderTest, Bool) {
  EXPECT_FALSE(*JsonToBool(Json::Value()));
  EXPECT_TRUE(*JsonToBool(J("true")));
  EXPECT_FALSE(*JsonToBool(J("0")));
  EXPECT_TRUE(*JsonToBool(J("-3")));
  EXPECT_TRUE(*JsonToBool(J("18446744073709551615")));
  EXPECT_TRUE(*JsonToBool(J("0.5")));
  EXPECT_FALSE(*JsonToBool(J("0.0")));
  // NaN is not 0, yet it reads as false.
  EXPECT_FALSE(*JsonToBool(Json::Value(std::nan(""))));
  for (const char* bad : {"\"true\"", "[]", "{}"}) {
    EXPECT_FALSE(JsonToBool(J(bad)).ok()) << bad;
  }
}

TEST(ArgumentReaderTest, Text) {
  EXPECT_EQ(*JsonToText(Json::Value()), "");
  EXPECT_EQ(*JsonToText(J("12")), "12");
  EXPECT_EQ(*JsonToText(J("-12")), "-12");
  EXPECT_EQ(*JsonToText(J("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(*JsonToText(J("true")), "true");
  EXPECT_EQ(*JsonToText(J("false")), "false");
  EXPECT_EQ(*JsonToText(J("3.0")), "3.0");
  // At 17 digits the binary value of 0.1 shows through.
  EXPECT_EQ(*JsonToText(J("0.1")), "0.10000000000000001");
  EXPECT_EQ(*JsonToText(J("\"name/with/slash\"")), "name/with/slash");
  EXPECT_EQ(*JsonToText(J("\"a\\u0000b\"")), std::string("a\0b", 3));
  EXPECT_FALSE(JsonToText(J("[\"a\"]")).ok());
  EXPECT_FALSE(JsonToText(J("{\"a\": 1}")).ok());
}

TEST(ArgumentReaderTest, Arrays) {
  // Each element is read as JsonToInt reads it: 2.7 -> 2, -3.2 -> -3, true -> 1, null -> 0.
  EXPECT_THAT(*JsonToIntVector(J("[1, 2.7, -3.2, true, null]")),
              ElementsAre(1, 2, -3, 1, 0));
  EXPECT_THAT(*JsonToDoubleVector(J("[1, 2.5, false]")), ElementsAre(1.0, 2.5, 0.0));
  for (const char* not_array : {"null", "5", "true", "\"1,2\""}) {
    EXPECT_THAT(*JsonToIntVector(J(not_array)), IsEmpty()) << not_array;
    EXPECT_THAT(*JsonToDoubleVector(J(not_array)), IsEmpty()) << not_array;
  }
  EXPECT_THAT(*JsonToIntVector(J("[]")), IsEmpty());
  EXPECT_FALSE(JsonToIntVector(J("{}")).ok());
  EXPECT_FALSE(JsonToDoubleVector(J("{}")).ok());
  absl::StatusOr<std::vector<int32_t>> bad = JsonToIntVector(J("[1, \"x\"]"));
  // The message names the zero-based index of the first element that fails.
  EXPECT_EQ(bad.status().message(), "Element 1: Expected an int but got a string");
  // 4294967296 is 2^32, which is outside the 32-bit range.
  EXPECT_FALSE(JsonToIntVector(J("[4294967296]")).ok());
}

TEST(ParseEdaToolTest, ExactNames) {
  EXPECT_EQ(*ParseEdaTool("dct"), veldrana::kEdaToolDct);
  EXPECT_EQ(*ParseEdaTool("innovus"), veldrana::kEdaToolInnovus);
  EXPECT_EQ(*ParseEdaTool("icc2"), veldrana::kEdaToolIcc2);
  // Matching is exact: a different case, a prefix or a trailing blank all fail.
  for (const char* bad : {"", "DCT", "icc", "innovus "}) {
    EXPECT_FALSE(ParseEdaTool(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace frontend
