#include "safe_json_parsing/shim/json_shim.h"

#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace jsoncpp_shim {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::unique_ptr<Json::CharReader> JsoncppReader(CharReaderBuilder& builder) {
  builder.Backend = 0;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool Parse(Json::CharReader& reader, const std::string& text, Json::Value* value,
           std::string* errors) {
  return reader.parse(text.data(), text.data() + text.size(), value, errors);
}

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
  EXPECT_DEATH(delete builder.newCharReader(),
               "Unexpected value for Backend: 7");
  builder.Backend = -1;
  EXPECT_DEATH(delete builder.newCharReader(),
               "Unexpected value for Backend: -1");
}

TEST(CharReaderBuilderDeathTest, StrictBackendsAreNotBuiltYet) {
  CharReaderBuilder builder;
  for (int backend : {1, 2}) {
    builder.Backend = backend;
    EXPECT_DEATH(delete builder.newCharReader(), "is not available");
  }
}

}  // namespace
}  // namespace jsoncpp_shim
