/*
 * Tests the reader back ends that CharReaderBuilder chooses through its Backend field: 0 is
 * jsoncpp, 1 (the default) is the strict parser, and 2 runs both parsers and compares their
 * results. Each back end gets the same lenience settings from builder.settings_, and later tests
 * change those settings before building a reader. Back end 2 returns the strict parser's value
 * when the two agree and jsoncpp's result otherwise. It counts each outcome in one of four
 * process-wide counters, so the comparison tests check how much each counter changed rather than
 * its absolute value.
 */
#include "safe_json_parsing/shim/json_shim.h"

#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/metric_test_util.h"

namespace jsoncpp_shim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Leaves Backend at 0 on the builder, so any later newCharReader call on the same builder also
// gives jsoncpp until Backend is set again. The caller owns the returned reader.
std::unique_ptr<Json::CharReader> JsoncppReader(CharReaderBuilder& builder) {
  builder.Backend = 0;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Passes the text as a [begin, end) range, so embedded NULs and empty text are handled by length
// rather than by a terminator. `errors` may be null.
bool Parse(Json::CharReader& reader, const std::string& text, Json::Value* value,
           std::string* errors) {
  return reader.parse(text.data(), text.data() + text.size(), value, errors);
}

// Also pins the number of settings at 13, so adding or removing a default setting must update the
// size check at the end.
TEST(CharReaderBuilderTest, DefaultsOfThisBuild) {
  CharReaderBuilder builder;
  EXPECT_EQ(builder.Backend, 1);
  const Json::Value& s = builder.settings_;
  EXPECT_EQ(s["collectComments"], Json::Value(true));
  EXPECT_EQ(s["allowComments"], Json::Value(true));
  EXPECT_EQ(s["allowTrailingCommas"], Json::Value(true));
  EXPECT_EQ(s["strictRoot"], Json::Value(false));
  EXPECT_EQ(s["allowDroppedNullPlaceholders"], Json::Value(false));
  EXPECT_EQ(s["allowNumericKeys"], Json::Value(false));
  EXPECT_EQ(s["allowSingleQuotes"], Json::Value(false));
  // This limit also drives the strict back end: a root of depth 128 leaves depth 0 for the 128th
  // nested '[', which the strict tests below rely on.
  EXPECT_EQ(s["stackLimit"], Json::Value(128));
  EXPECT_EQ(s["failIfExtra"], Json::Value(false));
  EXPECT_EQ(s["rejectDupKeys"], Json::Value(false));
  EXPECT_EQ(s["allowSpecialFloats"], Json::Value(false));
  EXPECT_EQ(s["skipBom"], Json::Value(true));
  EXPECT_EQ(s["replaceUnpairedSurrogatesWithFFFD"], Json::Value(false));
  EXPECT_EQ(s.size(), 13u);
}

TEST(JsoncppBackendTest, ParsesRequest) {
  CharReaderBuilder builder;
  auto reader = JsoncppReader(builder);
  Json::Value value;
  std::string errors;
  ASSERT_TRUE(Parse(*reader, R"({"name": "PlaceNode", "args": [3, 5.5, "x"]})",
                    &value, &errors))
      << errors;
  EXPECT_EQ(value["name"].asString(), "PlaceNode");
  ASSERT_EQ(value["args"].size(), 3u);
  EXPECT_TRUE(value["args"][0].isInt());
  EXPECT_EQ(value["args"][1].asDouble(), 5.5);
  EXPECT_EQ(value["args"][2].asString(), "x");
}

TEST(JsoncppBackendTest, LeniencyFromSettings) {
  CharReaderBuilder builder;
  auto reader = JsoncppReader(builder);
  Json::Value value;
  std::string errors;
  // Comments and trailing commas are allowed by default.
  EXPECT_TRUE(Parse(*reader, "// c\n{\"name\": \"GetCost\", \"args\": [],}",
                    &value, &errors))
      << errors;
  EXPECT_EQ(value["name"].asString(), "GetCost");

  builder.settings_["allowTrailingCommas"] = false;
  auto strict = JsoncppReader(builder);
  EXPECT_FALSE(Parse(*strict, "[1,]", &value, &errors));
  EXPECT_THAT(errors, Not(IsEmpty()));
}

TEST(JsoncppBackendTest, SyntaxErrorGivesErrorText) {
  CharReaderBuilder builder;
  auto reader = JsoncppReader(builder);
  Json::Value value;
  std::string errors;
  EXPECT_FALSE(Parse(*reader, "", &value, &errors));
  EXPECT_THAT(errors, HasSubstr("Syntax error"));
  errors.clear();
  EXPECT_FALSE(Parse(*reader, "{\"name\" 1}", &value, &errors));
  EXPECT_THAT(errors, HasSubstr("Line 1"));
  // The error text is optional.
  EXPECT_FALSE(Parse(*reader, "{", &value, nullptr));
}

// Gives 2 * depth bytes: all the openers first, then all the closers.
std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// jsoncpp throws when nesting exceeds "stackLimit"; the reader must turn that
// into an ordinary failure instead of letting the exception out.
TEST(JsoncppBackendTest, DeepNestingIsAFailureNotAnException) {
  CharReaderBuilder builder;
  auto reader = JsoncppReader(builder);
  Json::Value value;
  std::string errors;
  // 100 levels is within the default stackLimit of 128; 5000 levels is far beyond it.
  EXPECT_TRUE(Parse(*reader, Nested(100), &value, &errors)) << errors;
  EXPECT_FALSE(Parse(*reader, Nested(5000), &value, &errors));
  EXPECT_THAT(errors, HasSubstr("stackLimit"));
  EXPECT_TRUE(value.isNull());
  // The reader is still usable afterwards.
  EXPECT_TRUE(Parse(*reader, "[1]", &value, &errors));
  EXPECT_EQ(value[0].asInt(), 1);
}

TEST(CharReaderBuilderDeathTest, UnknownBackendIsFatal) {
  CharReaderBuilder builder;
  builder.Backend = 7;
  // The reader is deleted inside the death statement so that a reader is not leaked if the call
  // returns.
  EXPECT_DEATH(delete builder.newCharReader(),
               "Unexpected value for Backend: 7");
  builder.Backend = -1;
  EXPECT_DEATH(delete builder.newCharReader(),
               "Unexpected value for Backend: -1");
}

std::unique_ptr<Json::CharReader> ReaderFor(CharReaderBuilder& builder,
                                            int32_t backend) {
  builder.Backend = backend;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Builds without setting Backend, so this covers the default value 1 shown in the first test.
TEST(StrictBackendTest, DefaultReaderUsesTheStrictParser) {
  CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_FALSE(Parse(*reader, "", &value, &errors));
  // The end of input is not counted in the column, so empty text reports column 0.
  EXPECT_EQ(errors, "EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(value.isNull());
  // Under the default settings a leading comment, a trailing comma and a raw LF inside a string
  // are all accepted.
  ASSERT_TRUE(Parse(*reader,
                    "// c\n{\"name\": \"GetCost\", \"args\": [\"a\nb\"],}",
                    &value, &errors))
      << errors;
  EXPECT_EQ(value["args"][0].asString(), "a\nb");
  EXPECT_FALSE(Parse(*reader, "[\"a\tb\"]", &value, &errors));
  // Column 4 is the raw tab itself: '[' and '"' and 'a' come before it.
  EXPECT_EQ(errors,
            "control character (\\u0000-\\u001F) found while parsing a "
            "string at line 1 column 4");
  EXPECT_FALSE(Parse(*reader, std::string(128, '['), &value, &errors));
  // The 128th '[' is the first one whose remaining depth would be 0, so the failure is reported at
  // that byte, column 128.
  EXPECT_EQ(errors, "recursion limit exceeded at line 1 column 128");
}

TEST(StrictBackendTest, TakesItsOptionsFromTheSettings) {
  CharReaderBuilder builder;
  builder.settings_["allowTrailingCommas"] = false;
  builder.settings_["allowComments"] = false;
  // With a limit of 3, "[[]]" fits, and the third '[' of "[[[]]]" is rejected at column 3.
  builder.settings_["stackLimit"] = 3;
  builder.settings_["replaceUnpairedSurrogatesWithFFFD"] = true;
  auto reader = ReaderFor(builder, 1);
  Json::Value value;
  std::string errors;
  EXPECT_FALSE(Parse(*reader, "[1,]", &value, &errors));
  // Column 4 is the ']' that follows the comma.
  EXPECT_EQ(errors, "trailing comma at line 1 column 4");
  EXPECT_FALSE(Parse(*reader, "1 // c", &value, &errors));
  // With comments off, the '/' at column 3 is not skipped, so the document has extra bytes after
  // it.
  EXPECT_EQ(errors, "trailing characters at line 1 column 3");
  EXPECT_TRUE(Parse(*reader, "[[]]", &value, &errors)) << errors;
  EXPECT_FALSE(Parse(*reader, "[[[]]]", &value, &errors));
  EXPECT_EQ(errors, "recursion limit exceeded at line 1 column 3");
  ASSERT_TRUE(Parse(*reader, "\"\\uD800\"", &value, &errors)) << errors;
  // A lone leading surrogate at the end of a string becomes the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(value.asString(), "\xEF\xBF\xBD");
}

// A comparison counter's value, read as a collector reads it: through the
// default root and the counter's cell.
int64_t CounterValue(const char* name) {
  // A missing counter fails the test without stopping it and yields -1. The later deltas are then
  // wrong too, but the test carries on.
  const std::optional<int64_t> value = monitoring::vantrix::metric_testing::SingleCellValue(
      monitoring::vantrix::GetDefaultRoot(),
      absl::StrCat("/safe_json_parsing/shim/backend2/", name));
  EXPECT_TRUE(value.has_value()) << name;
  return value.value_or(-1);
}

// The four comparison counters, read before and after one parse.
struct Counts {
  int64_t agree = CounterValue("agree");
  int64_t differ = CounterValue("values_differ");
  int64_t only_jsoncpp = CounterValue("only_jsoncpp_accepts");
  int64_t only_strict = CounterValue("only_strict_accepts");

  // The deltas are in the order agree, values_differ, only_jsoncpp_accepts, only_strict_accepts,
  // which the ElementsAre checks follow.
  std::vector<int64_t> Since(const Counts& before) const {
    return {agree - before.agree, differ - before.differ,
            only_jsoncpp - before.only_jsoncpp,
            only_strict - before.only_strict};
  }
};

TEST(CompareBackendTest, AgreementReturnsTheStrictValue) {
  CharReaderBuilder builder;
  auto reader = ReaderFor(builder, 2);
  Json::Value value;
  std::string errors;
  const Counts before;
  ASSERT_TRUE(Parse(*reader, R"({"name": "AddFakeNet", "args": [1.5, [1, 2]]})",
                    &value, &errors))
      << errors;
  EXPECT_EQ(value["args"][1][1].asInt(), 2);
  EXPECT_THAT(Counts().Since(before), ElementsAre(1, 0, 0, 0));
  // Both refuse: also agreement; the error text is jsoncpp's.
  EXPECT_FALSE(Parse(*reader, "{\"name\" 1}", &value, &errors));
  EXPECT_THAT(errors, HasSubstr("Line 1"));
  // Deltas stay relative to the first snapshot, so the second agreement brings the agree count to
  // 2.
  EXPECT_THAT(Counts().Since(before), ElementsAre(2, 0, 0, 0));
}

// On agreement the value is the strict parser's own: jsoncpp's would carry
// the comments it collected.
TEST(CompareBackendTest, AgreementReturnsTheStrictParsersValueNotJsoncpps) {
  CharReaderBuilder builder;
  const std::string text = "// leading\n{\"name\": \"GetCost\"}";
  Json::Value jsoncpp_value;
  std::string errors;
  ASSERT_TRUE(Parse(*JsoncppReader(builder), text, &jsoncpp_value, &errors));
  ASSERT_TRUE(jsoncpp_value.hasComment(Json::commentBefore));

  auto reader = ReaderFor(builder, 2);
  Json::Value value;
  const Counts before;
  ASSERT_TRUE(Parse(*reader, text, &value, &errors)) << errors;
  // The comparison passes even though only jsoncpp_value carries the comment, so this equality
  // does not look at comments.
  EXPECT_EQ(value, jsoncpp_value);
  EXPECT_FALSE(value.hasComment(Json::commentBefore));
  EXPECT_THAT(Counts().Since(before), ElementsAre(1, 0, 0, 0));
}

// This build of jsoncpp reads integers from 2^31 to 2^63 - 1 as signed,
// where the strict parser reads them as unsigned; jsoncpp's equality tells
// the two kinds apart, so back end 2 counts them as differing values and
// returns jsoncpp's.
TEST(CompareBackendTest, LargeIntegerKindsDiffer) {
  CharReaderBuilder builder;
  auto reader = ReaderFor(builder, 2);
  Json::Value value;
  std::string errors;
  const Counts before;
  // The strict parser reports values above 2147483647 as unsigned, jsoncpp reads this one as
  // signed, and back end 2 returns jsoncpp's intValue.
  ASSERT_TRUE(Parse(*reader, "[3000000000]", &value, &errors)) << errors;
  EXPECT_EQ(value[0].type(), Json::intValue);
  EXPECT_EQ(value[0].asInt64(), 3000000000);
  EXPECT_THAT(Counts().Since(before), ElementsAre(0, 1, 0, 0));
  // At 2^31 - 1 and below, and beyond 2^63 - 1, both agree.
  ASSERT_TRUE(Parse(*reader, "[2147483647, -5, 18446744073709551615]", &value,
                    &errors))
      << errors;
  EXPECT_THAT(Counts().Since(before), ElementsAre(1, 1, 0, 0));
}

TEST(CompareBackendTest, OnlyJsoncppAcceptsReturnsJsoncppValue) {
  CharReaderBuilder builder;
  // The strict parser rejects a single-quoted key, so only jsoncpp accepts this text.
  builder.settings_["allowSingleQuotes"] = true;
  auto reader = ReaderFor(builder, 2);
  Json::Value value;
  std::string errors;
  const Counts before;
  ASSERT_TRUE(Parse(*reader, "{'a': 'b'}", &value, &errors)) << errors;
  EXPECT_EQ(value["a"].asString(), "b");
  EXPECT_THAT(Counts().Since(before), ElementsAre(0, 0, 1, 0));
}

TEST(CompareBackendTest, OnlyStrictAcceptsReturnsJsoncppFailure) {
  CharReaderBuilder builder;
  builder.settings_["replaceUnpairedSurrogatesWithFFFD"] = true;
  auto reader = ReaderFor(builder, 2);
  Json::Value value;
  std::string errors;
  const Counts before;
  // jsoncpp has no replacement of a lone leading surrogate.
  EXPECT_FALSE(Parse(*reader, "\"\\uD800 \"", &value, &errors));
  EXPECT_THAT(errors, Not(IsEmpty()));
  EXPECT_THAT(Counts().Since(before), ElementsAre(0, 0, 0, 1));
}

TEST(CompareBackendTest, DifferentValuesReturnJsoncppValue) {
  CharReaderBuilder builder;
  builder.settings_["replaceUnpairedSurrogatesWithFFFD"] = true;
  auto reader = ReaderFor(builder, 2);
  Json::Value value;
  std::string errors;
  const Counts before;
  // A lone trailing surrogate: jsoncpp encodes it as it stands, the strict
  // parser replaces it.
  ASSERT_TRUE(Parse(*reader, "\"\\uDC00\"", &value, &errors)) << errors;
  // These are the three bytes of the surrogate code point encoded directly, rather than U+FFFD.
  EXPECT_EQ(value.asString(), "\xED\xB0\x80");
  EXPECT_THAT(Counts().Since(before), ElementsAre(0, 1, 0, 0));
}

}  // namespace
}  // namespace jsoncpp_shim
