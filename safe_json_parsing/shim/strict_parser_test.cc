/*
 * Tests for the strict parser: every error text with its line and column, each leniency switch,
 * how numbers are typed, the nesting bound, the order and slot of the builder callbacks, the
 * StrictParse output contract, and ReplaceInvalidUtf8. Most tests go through ErrorOf and ValueOf,
 * which wrap StrictParse with the request options. The callback tests drive StrictParseBytes
 * directly with fixed ValueBuilderOps tables. Those tables report into globals (g_started,
 * g_events), which a test must reset or point at its own storage before the call.
 */
#include "safe_json_parsing/shim/strict_parser.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace jsoncpp_shim {
namespace {

using ::testing::ElementsAre;

// The options the request reader uses: comments and trailing commas allowed.
StrictParseOptions RequestOptions() {
  // Starts from the defaults, so raw line breaks in strings and comments stay allowed; only
  // trailing commas are switched on.
  StrictParseOptions options;
  options.allow_trailing_commas = true;
  return options;
}

// Returns the error text of parsing `text`, or "OK".
std::string ErrorOf(const std::string& text,
                    const StrictParseOptions& options = RequestOptions()) {
  // Checks the null-value part of the failure contract with EXPECT rather than ASSERT, so the
  // error text is still returned and compared by the caller.
  Json::Value value;
  std::string errors;
  if (StrictParse(text.data(), text.data() + text.size(), &value, options,
                  &errors)) {
    return "OK";
  }
  EXPECT_TRUE(value.isNull());
  return errors;
}

// On failure the expectation reports the input and error text, and the null value is still
// returned, so the caller's own comparison fails as well.
Json::Value ValueOf(const std::string& text,
                    const StrictParseOptions& options = RequestOptions()) {
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(StrictParse(text.data(), text.data() + text.size(), &value,
                          options, &errors))
      << text << ": " << errors;
  return value;
}

// Wraps `inner` in `depth` copies of open and close; for example Nested(2, "[", "1", "]") is
// "[[1]]". With "{\"a\":" each level adds five bytes before the inner text, which the column
// numbers in NestingDepth rely on.
std::string Nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// An input and the full error text expected for it, position included.
struct ErrorCase {
  std::string text;
  std::string error;
};

// Every error text with its position. The column counts the bytes of the
// line up to and including the byte the parser stopped at; at the end of
// the input it counts the bytes of the last line.
TEST(StrictParserTest, ErrorTextsAndPositions) {
  // Worked positions: in "{\"a\" 1}" the parser stops at the '1', the sixth byte, so column 6. In
  // Nested(128, "[", "", "]") the 128th '[' is the first container with remaining depth 0, so
  // column 128. "\xEF\xBB" is not a complete byte-order mark, so it is not skipped and fails at
  // column 1.
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      // The end of input inside a literal or number is an EOF error too.
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[nu", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      // A '/' at the very end starts a comment that the input cuts off.
      {"/", "EOF while parsing a value at line 1 column 1"},
      {"// only a comment", "EOF while parsing a value at line 1 column 17"},
      {"/* abc", "EOF while parsing a block comment at line 1 column 6"},
      {"[1 /* a *", "EOF while parsing a block comment at line 1 column 9"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[[]", "EOF while parsing a list at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      // A short \u escape cut off by the end of input.
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\xC3", "EOF while parsing a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"/x", "expected `/` or `*` after `/` at line 1 column 2"},
      // After the document a '/' that ends the input starts no comment.
      {"1/", "expected `/` or `*` after `/` at line 1 column 2"},
      {"{} /", "expected `/` or `*` after `/` at line 1 column 4"},
      {"[1] // c\n/", "expected `/` or `*` after `/` at line 2 column 1"},
      {"1 /x", "expected `/` or `*` after `/` at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"trux", "expected ident at line 1 column 4"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"nUll", "expected ident at line 1 column 2"},
      {"tru\n", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"]", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"{a:1}", "expected `\"` at line 1 column 2"},
      {"{,}", "expected `\"` at line 1 column 2"},
      {"{\"a\":1,]", "expected `\"` at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\'\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e309]", "number out of range at line 1 column 7"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"1" + std::string(309, '0'), "number out of range at line 1 column 310"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{[]:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1, null:2}", "key must be a string at line 1 column 9"},
      {"\"\\uD800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\n\"",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\":1}{\"b\":2}", "trailing characters at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"truex", "trailing characters at line 1 column 5"},
      {std::string("[1]\0", 4), "trailing characters at line 1 column 4"},
      {"\"\\u12x4\"", "unexpected end of hex escape at line 1 column 6"},
      {"\"\\uD800\\uDC0g\"",
       "unexpected end of hex escape at line 1 column 13"},
      {Nested(128, "[", "", "]"),
       "recursion limit exceeded at line 1 column 128"},
      // Lines: only LF ends a line; a raw LF inside a string counts.
      {"{\n  \"a\": tru,\n}", "expected ident at line 2 column 11"},
      {"\r\rx", "expected value at line 1 column 3"},
      {"\"a\nb\" x", "trailing characters at line 2 column 4"},
      {"[1,\n2,\n", "EOF while parsing a value at line 3 column 0"},
      // A byte-order mark is skipped and not counted.
      {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBFx", "expected value at line 1 column 1"},
      {"\xEF\xBB", "expected value at line 1 column 1"},
  };
  for (const ErrorCase& c : cases) {
    // The inputs are built with explicit lengths where they hold a NUL, so the parser sees every
    // byte, including those after the NUL.
    EXPECT_EQ(ErrorOf(c.text), c.error) << "input: " << c.text;
  }
}

TEST(StrictParserTest, TrailingCommaRefusedWhenNotAllowed) {
  // Default options: trailing commas refused, comments still allowed.
  const StrictParseOptions strict;  // trailing commas off by default
  // The column is that of the ']' that follows the comma, not that of the comma.
  EXPECT_EQ(ErrorOf("[1,]", strict), "trailing comma at line 1 column 4");
  EXPECT_EQ(ErrorOf("{\"a\":1 , }", strict),
            "trailing comma at line 1 column 10");
  // When the input ends right after the comma, the EOF text is reported instead of "trailing
  // comma".
  EXPECT_EQ(ErrorOf("[1,", strict),
            "EOF while parsing a value at line 1 column 3");
  // Allowed for requests.
  EXPECT_EQ(ValueOf("{\"name\": \"GetCost\", \"args\": [],}")["name"],
            Json::Value("GetCost"));
  // The accepted trailing comma adds no element.
  EXPECT_EQ(ValueOf("[1,2,]").size(), 2u);
  // Only one comma, and not in an empty container.
  EXPECT_EQ(ErrorOf("[1,,]"), "expected value at line 1 column 4");
  EXPECT_EQ(ErrorOf("[,]"), "expected value at line 1 column 2");
  EXPECT_EQ(ErrorOf("{,}"), "expected `\"` at line 1 column 2");
}

TEST(StrictParserTest, Comments) {
  EXPECT_EQ(ValueOf("// leading comment\n{\"name\": \"GetCost\"}")["name"],
            Json::Value("GetCost"));
  Json::Value v = ValueOf("/* a */ [1 /* b */, // c\n 2] // end");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1], Json::Value(2));
  EXPECT_EQ(ValueOf("/**/1/***/"), Json::Value(1));
  // A line comment ends at LF or CR.
  EXPECT_EQ(ValueOf("// c\r1"), Json::Value(1));
  EXPECT_EQ(ValueOf("// c\r\n1 // d"), Json::Value(1));
  EXPECT_EQ(ErrorOf("// c\r1\n2"), "trailing characters at line 2 column 1");
  StrictParseOptions no_comments = RequestOptions();
  no_comments.allow_comments = false;
  // With comments off, the '/' itself is where a value was due.
  EXPECT_EQ(ErrorOf("// c\n1", no_comments),
            "expected value at line 1 column 1");
  // After a complete document a '/' is trailing characters when comments are off, at the position
  // of the '/'.
  EXPECT_EQ(ErrorOf("1 /* c */", no_comments),
            "trailing characters at line 1 column 3");
}

TEST(StrictParserTest, RawCharactersInStrings) {
  EXPECT_EQ(ValueOf("\"a\nb\rc\""), Json::Value("a\nb\rc"));
  // DEL (0x7f) is not below 0x20, so it needs no switch.
  EXPECT_EQ(ValueOf("\"del\x7f\""), Json::Value("del\x7f"));
  StrictParseOptions no_breaks = RequestOptions();
  no_breaks.allow_raw_line_breaks_in_strings = false;
  EXPECT_EQ(ErrorOf("\"a\nb\"", no_breaks),
            "control character (\\u0000-\\u001F) found while parsing a string "
            "at line 1 column 3");
  StrictParseOptions raw = RequestOptions();
  raw.allow_raw_control_chars_in_strings = true;
  // Tab and 0x01 both pass once raw control characters are allowed.
  EXPECT_EQ(ValueOf("\"a\tb\x01\"", raw), Json::Value("a\tb\x01"));
  // CR is governed by the line-break switch alone: allowing raw control characters does not let it
  // through.
  raw.allow_raw_line_breaks_in_strings = false;
  EXPECT_EQ(ErrorOf("\"\r\"", raw),
            "control character (\\u0000-\\u001F) found while parsing a string "
            "at line 1 column 2");
}

TEST(StrictParserTest, FurtherSwitches) {
  StrictParseOptions options = RequestOptions();
  options.allow_invalid_utf8_in_strings = true;
  // The invalid bytes reach the value unchanged, with no replacement character.
  EXPECT_EQ(ValueOf("\"a\xFF\xC3(\"", options), Json::Value("a\xFF\xC3("));
  options.allow_escaped_single_quote = true;
  EXPECT_EQ(ValueOf("\"it\\'s\"", options), Json::Value("it's"));
}

TEST(StrictParserTest, StringsAndEscapes) {
  // Raw string literal: the eight escapes decode to quote, backslash, slash, backspace, form feed,
  // LF, CR and tab.
  EXPECT_EQ(ValueOf(R"("\"\\\/\b\f\n\r\t")"), Json::Value("\"\\/\b\f\n\r\t"));
  EXPECT_EQ(ValueOf(R"("\u0041\u00e9\u20AC\ud83d\ude00")"),
            Json::Value("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(ValueOf(R"("a\u0000b")"),
            Json::Value(with_nul.data(), with_nul.data() + 3));
  EXPECT_EQ(ValueOf("\"\xC3\xA9\xF0\x9F\x98\x80\""),
            Json::Value("\xC3\xA9\xF0\x9F\x98\x80"));
  // Escaped key and escaped value in one member.
  Json::Value v = ValueOf(R"({"k\u0041": "v\u0042", "k\u0000": 1})");
  EXPECT_EQ(v["kA"], Json::Value("vB"));
  const std::string nul_key("k\0", 2);
  ASSERT_NE(v.find(nul_key.data(), nul_key.data() + 2), nullptr);
  EXPECT_EQ(*v.find(nul_key.data(), nul_key.data() + 2), Json::Value(1));
}

TEST(StrictParserTest, ReplacingUnpairedSurrogates) {
  StrictParseOptions options = RequestOptions();
  options.replace_unpaired_surrogates = true;
  // The UTF-8 encoding of U+FFFD, which each lone surrogate becomes.
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(ValueOf(R"("\uD800")", options), Json::Value(fffd));
  EXPECT_EQ(ValueOf(R"("\uDC00x")", options), Json::Value(fffd + "x"));
  // The byte after a lone high surrogate is kept as it is.
  EXPECT_EQ(ValueOf(R"("\uD800x")", options), Json::Value(fffd + "x"));
  EXPECT_EQ(ValueOf(R"("\uD800\u0041")", options), Json::Value(fffd + "A"));
  EXPECT_EQ(ValueOf(R"("\uD800\n")", options), Json::Value(fffd + "\n"));
  EXPECT_EQ(ValueOf(R"("\uD800\uD800\uDC00")", options),
            Json::Value(fffd + "\xF0\x90\x80\x80"));
  // Two high surrogates in a row give two replacements, since neither is followed by a low one.
  EXPECT_EQ(ValueOf(R"("\uD800\uD800")", options), Json::Value(fffd + fffd));
}

TEST(StrictParserTest, RepeatedKeyKeepsLastValue) {
  // The second set_* call for "a" replaces the first, so one member remains.
  Json::Value v = ValueOf(R"({"a": 1, "a": 2})");
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v["a"], Json::Value(2));
  // The replacement also works across types: an array value is replaced by an empty object.
  v = ValueOf(R"({"a": [1, 2], "a": {}})");
  EXPECT_TRUE(v["a"].isObject());
  EXPECT_EQ(v["a"].size(), 0u);
}

TEST(StrictParserTest, NestingDepth) {
  // With the default limit of 128 the document has depth 127, so 127 nested arrays fit.
  EXPECT_EQ(ErrorOf(Nested(127, "[", "", "]")), "OK");
  EXPECT_EQ(ErrorOf(Nested(127, "[", "1", "]")), "OK");
  EXPECT_EQ(ErrorOf(Nested(128, "[", "", "]")),
            "recursion limit exceeded at line 1 column 128");
  // Objects fail only when their first member begins.
  EXPECT_EQ(ErrorOf(Nested(127, "{\"a\":", "1", "}")), "OK");
  // An empty object with white space inside starts no member either.
  EXPECT_EQ(ErrorOf(Nested(127, "{\"a\":", "{}", "}")), "OK");
  EXPECT_EQ(ErrorOf(Nested(127, "{\"a\":", "{ }", "}")), "OK");
  // 127 openers of five bytes take 635 bytes; the inner '{' is byte 636, and the error falls on
  // the key's '"' at byte 637.
  EXPECT_EQ(ErrorOf(Nested(127, "{\"a\":", "{\"b\":1}", "}")),
            "recursion limit exceeded at line 1 column 637");
  // The limit is checked before the key is read, so "{x}" gives the recursion error, not "expected
  // `\"`".
  EXPECT_EQ(ErrorOf(Nested(127, "{\"a\":", "{x}", "}")),
            "recursion limit exceeded at line 1 column 637");
  // The input ends right after the 128th '{'; no member began, so the EOF error wins at column
  // 636.
  EXPECT_EQ(ErrorOf(Nested(127, "{\"a\":", "{", "")),
            "EOF while parsing an object at line 1 column 636");
  // Mixed containers count alike.
  EXPECT_EQ(ErrorOf(Nested(63, "[{\"a\":", "[1]", "}]")), "OK");
  // 64 repeats make 128 containers, the last an object; 63 repeats take 378 bytes, then '[' at
  // 379, '{' at 380, and its key at 381.
  EXPECT_EQ(ErrorOf(Nested(64, "[{\"a\":", "[1]", "}]")),
            "recursion limit exceeded at line 1 column 381");

  StrictParseOptions one;
  // With a limit of 1 the document itself has remaining depth 0.
  one.stack_limit = 1;
  EXPECT_EQ(ErrorOf("[]", one), "recursion limit exceeded at line 1 column 1");
  // An empty object passes and a scalar needs no depth at all, while an array or an object with a
  // member is refused at once.
  EXPECT_EQ(ErrorOf("{}", one), "OK");
  EXPECT_EQ(ErrorOf("{\"a\":1}", one),
            "recursion limit exceeded at line 1 column 2");
  EXPECT_EQ(ErrorOf("7", one), "OK");
}

// Counts the containers started; every other callback does nothing.
int64_t g_started = 0;
// Returns the parent context unchanged, so the null root is passed on to every nested container.
void* CountStart(void* c) {
  ++g_started;
  return c;
}
void* CountStartMember(void* c, const char*, size_t) {
  ++g_started;
  return c;
}
// The two array-start and the two object-start entries count; all other entries ignore their
// arguments.
constexpr ValueBuilderOps kCountingOps = {
    [](void*) {},
    [](void*, bool) {},
    [](void*, int64_t) {},
    [](void*, uint64_t) {},
    [](void*, double) {},
    [](void*, const char*, size_t) {},
    CountStart,
    CountStart,
    [](void*, const char*, size_t) {},
    [](void*, const char*, size_t, bool) {},
    [](void*, const char*, size_t, int64_t) {},
    [](void*, const char*, size_t, uint64_t) {},
    [](void*, const char*, size_t, double) {},
    [](void*, const char*, size_t, const char*, size_t) {},
    CountStartMember,
    CountStartMember,
};

// The parser keeps its own stack: a large limit does not depend on the
// thread's stack.
TEST(StrictParserTest, DeepNestingWithLargeLimit) {
  StrictParseOptions deep;
  deep.stack_limit = 400002;
  // 200000 repeats make 400000 containers, and the inner "[]" one more: 400001 in all.
  const std::string text = Nested(200000, "[{\"k\":", "[]", "}]");
  StrictParseError error;
  // The counter is global, so it is reset before the parse.
  g_started = 0;
  EXPECT_TRUE(StrictParseBytes(text.data(), text.size(), deep, kCountingOps,
                               nullptr, &error))
      << error.message;
  // Each started container is counted once, the inner array included.
  EXPECT_EQ(g_started, 400001);
  // With a limit of 400001, container number 400001, the inner array, has remaining depth 0; it
  // sits after 1200000 bytes of openers, hence column 1200001.
  deep.stack_limit = 400001;
  EXPECT_FALSE(StrictParseBytes(text.data(), text.size(), deep, kCountingOps,
                                nullptr, &error));
  EXPECT_STREQ(error.message,
               "recursion limit exceeded at line 1 column 1200001");
}

TEST(StrictParserDeathTest, StackLimitZeroIsFatal) {
  StrictParseOptions zero;
  zero.stack_limit = 0;
  // A limit of 0 aborts the process with this message instead of returning an error.
  EXPECT_DEATH(ErrorOf("1", zero), "stack limit must be at least 1");
}

enum class Kind { kInt64, kUint64, kDouble };

struct NumberCase {
  std::string text;
  Kind kind;
  // Integers are compared after a cast to int64 or uint64; every double used here is an exact
  // integer or rounds to the expected value.
  double value;  // compared exactly (as the kind's type)
};

TEST(StrictParserTest, NumberClasses) {
  // -0 stays int64 zero; a negative number below int64's range becomes a double; 2^64 becomes a
  // double; 1e-400 underflows to zero rather than failing.
  const std::vector<NumberCase> cases = {
      {"0", Kind::kInt64, 0},
      {"-0", Kind::kInt64, 0},
      {"-1", Kind::kInt64, -1},
      {"2147483647", Kind::kInt64, 2147483647.0},
      {"2147483648", Kind::kUint64, 2147483648.0},
      {"-2147483649", Kind::kInt64, -2147483649.0},
      {"4294967296", Kind::kUint64, 4294967296.0},
      {"-9223372036854775808", Kind::kInt64, -9223372036854775808.0},
      {"-9223372036854775809", Kind::kDouble, -9223372036854775808.0},
      {"18446744073709551616", Kind::kDouble, 18446744073709551616.0},
      {"1.0", Kind::kDouble, 1.0},
      {"-0.0", Kind::kDouble, 0.0},
      {"1e2", Kind::kDouble, 100.0},
      {"1E+2", Kind::kDouble, 100.0},
      {"25e-2", Kind::kDouble, 0.25},
      {"0.1", Kind::kDouble, 0.1},
      {"1e-400", Kind::kDouble, 0.0},
      {"1.7976931348623157e308", Kind::kDouble,
       std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", Kind::kDouble,
       std::numeric_limits<double>::denorm_min()},
  };
  for (const NumberCase& c : cases) {
    const Json::Value v = ValueOf(c.text);
    switch (c.kind) {
      case Kind::kInt64:
        ASSERT_EQ(v.type(), Json::intValue) << c.text;
        EXPECT_EQ(v.asInt64(), static_cast<int64_t>(c.value)) << c.text;
        break;
      case Kind::kUint64:
        ASSERT_EQ(v.type(), Json::uintValue) << c.text;
        EXPECT_EQ(v.asUInt64(), static_cast<uint64_t>(c.value)) << c.text;
        break;
      case Kind::kDouble:
        ASSERT_EQ(v.type(), Json::realValue) << c.text;
        EXPECT_EQ(v.asDouble(), c.value) << c.text;
        break;
    }
  }
  // The largest uint64 is still typed uint64.
  const Json::Value max = ValueOf("18446744073709551615");
  ASSERT_EQ(max.type(), Json::uintValue);
  EXPECT_EQ(max.asUInt64(), std::numeric_limits<uint64_t>::max());
  // A positive integer above 2147483647 is typed uint64 even though it would fit int64.
  const Json::Value big = ValueOf("9223372036854775807");
  ASSERT_EQ(big.type(), Json::uintValue);
  EXPECT_EQ(big.asUInt64(), uint64_t{9223372036854775807u});
  // An underflow keeps the minus sign, and so does "-0.0", unlike the integer "-0".
  EXPECT_TRUE(std::signbit(ValueOf("-1e-400").asDouble()));
  EXPECT_TRUE(std::signbit(ValueOf("-0.0").asDouble()));
}

// Doubles are correctly rounded, also for integers beyond 64 bits and for
// long digit strings; the reference is the C library's conversion.
TEST(StrictParserTest, DoublesAreCorrectlyRounded) {
  // Includes halfway cases between adjacent doubles (9007199254740993 lies midway between 2^53 and
  // 2^53 + 2), values at the boundary of the subnormal range, and digit strings far longer than a
  // double's precision.
  const std::vector<std::string> texts = {
      "123456789012345678901234567890",
      "9007199254740993.0",
      "9007199254740995.0",
      "2.2250738585072011e-308",
      "2.2250738585072012e-308",
      "0.30000000000000004",
      "3.14159265358979323846264338327950288",
      "7.2057594037927933e16",
      "1" + std::string(300, '0'),
      "0." + std::string(200, '0') + "123456789123456789123456789",
      "-" + std::string(40, '9') + ".5e-10",
  };
  for (const std::string& t : texts) {
    const Json::Value v = ValueOf(t);
    ASSERT_EQ(v.type(), Json::realValue) << t;
    // The parser's result must match strtod exactly for each text.
    EXPECT_EQ(v.asDouble(), std::strtod(t.c_str(), nullptr)) << t;
  }
}

// Records the callbacks in order, to show which slot each value takes.
std::vector<std::string>* g_events = nullptr;
// Sentinel pointers, never dereferenced: the root context and the one every started container
// returns.
void* const kContext = reinterpret_cast<void*>(0x10);
void* const kNewContext = reinterpret_cast<void*>(0x20);

std::string Key(const char* k, size_t n) { return std::string(k, n); }
// Prints "c" for the root context and "n" for any other context.
std::string Ctx(void* c) { return c == kContext ? "c" : "n"; }

// Each event starts with the index of its slot in ValueBuilderOps. The set_* events record the key
// and not the context, since only keys tell members apart.
constexpr ValueBuilderOps kRecordingOps = {
    [](void* a) { g_events->push_back("0 null " + Ctx(a)); },
    [](void* a, bool v) {
      g_events->push_back(absl::StrCat("1 bool ", v, " ", Ctx(a)));
    },
    [](void* a, int64_t v) {
      g_events->push_back(absl::StrCat("2 int64 ", v, " ", Ctx(a)));
    },
    [](void* a, uint64_t v) {
      g_events->push_back(absl::StrCat("3 uint64 ", v, " ", Ctx(a)));
    },
    [](void* a, double v) {
      g_events->push_back(absl::StrCat("4 double ", v, " ", Ctx(a)));
    },
    [](void* a, const char* d, size_t n) {
      g_events->push_back(absl::StrCat("5 string ", Key(d, n), " ", Ctx(a)));
    },
    [](void* a) -> void* {
      g_events->push_back("6 array " + Ctx(a));
      return kNewContext;
    },
    [](void* a) -> void* {
      g_events->push_back("7 object " + Ctx(a));
      return kNewContext;
    },
    [](void* o, const char* k, size_t kn) {
      g_events->push_back("8 null " + Key(k, kn));
    },
    [](void* o, const char* k, size_t kn, bool v) {
      g_events->push_back(absl::StrCat("9 bool ", Key(k, kn), " ", v));
    },
    [](void* o, const char* k, size_t kn, int64_t v) {
      g_events->push_back(absl::StrCat("10 int64 ", Key(k, kn), " ", v));
    },
    [](void* o, const char* k, size_t kn, uint64_t v) {
      g_events->push_back(absl::StrCat("11 uint64 ", Key(k, kn), " ", v));
    },
    [](void* o, const char* k, size_t kn, double v) {
      g_events->push_back(absl::StrCat("12 double ", Key(k, kn), " ", v));
    },
    [](void* o, const char* k, size_t kn, const char* d, size_t n) {
      g_events->push_back(
          absl::StrCat("13 string ", Key(k, kn), " ", Key(d, n)));
    },
    [](void* o, const char* k, size_t kn) -> void* {
      g_events->push_back("14 array " + Key(k, kn));
      return kNewContext;
    },
    [](void* o, const char* k, size_t kn) -> void* {
      g_events->push_back("15 object " + Key(k, kn));
      return kNewContext;
    },
};

// Points g_events at a local vector for the single parse and clears it afterwards, so the
// recording table works only inside this function.
std::vector<std::string> Events(const std::string& text, bool* ok,
                                std::string* error,
                                const StrictParseOptions& options =
                                    RequestOptions()) {
  std::vector<std::string> events;
  g_events = &events;
  StrictParseError e;
  *ok = StrictParseBytes(text.data(), text.size(), options, kRecordingOps,
                         kContext, &e);
  g_events = nullptr;
  *error = e.message == nullptr ? "" : e.message;
  if (!*ok) {
    // A failure must always come with a position: line from 1 and column from 0.
    EXPECT_GT(e.line, 0);
    EXPECT_GE(e.column, 0);
  }
  return events;
}

TEST(StrictParserTest, CallbackSlotsInDocumentOrder) {
  bool ok;
  std::string error;
  // The top-level array goes to the root ("c"); everything inside sees the new context. A member's
  // nested value is reported after the set_* that opened it, as "2 int64 1 n" follows "14 array
  // g". The "c" in "10 int64 c 7" is the key, not the context.
  EXPECT_THAT(
      Events(R"([null, true, -5, 3000000000, 2.5, "s", [], {},
                 {"a": null, "b": false, "c": 7, "d": 3000000000, "e": 0.5,
                  "f": "t", "g": [1], "h": {}}])",
             &ok, &error),
      ElementsAre("6 array c", "0 null n", "1 bool 1 n", "2 int64 -5 n",
                  "3 uint64 3000000000 n", "4 double 2.5 n", "5 string s n",
                  "6 array n", "7 object n", "7 object n", "8 null a",
                  "9 bool b 0", "10 int64 c 7", "11 uint64 d 3000000000",
                  "12 double e 0.5", "13 string f t", "14 array g",
                  "2 int64 1 n", "15 object h"));
  EXPECT_TRUE(ok) << error;
}

TEST(StrictParserTest, FailingContainerWasStarted) {
  bool ok;
  std::string error;
  StrictParseOptions one;
  one.stack_limit = 1;
  // The array is started with append_array before it is refused, so the builder is left holding
  // it.
  EXPECT_THAT(Events("[]", &ok, &error, one), ElementsAre("6 array c"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "recursion limit exceeded at line 1 column 1");
  // For the object, the start is reported and the refused first member sends no set_* call.
  EXPECT_THAT(Events("{\"k\":1}", &ok, &error, one),
              ElementsAre("7 object c"));
  EXPECT_FALSE(ok);
}

TEST(StrictParserTest, ErrorRecord) {
  StrictParseError e;
  const std::string text = "[1,\n  x]";
  EXPECT_FALSE(StrictParseBytes(text.data(), text.size(), RequestOptions(),
                                kCountingOps, nullptr, &e));
  ASSERT_NE(e.message, nullptr);
  EXPECT_STREQ(e.message, "expected value at line 2 column 3");
  // The numeric fields repeat the position given in the text.
  EXPECT_EQ(e.line, 2);
  EXPECT_EQ(e.column, 3);
  // A later successful parse clears the record.
  EXPECT_TRUE(StrictParseBytes("1", 1, RequestOptions(), kCountingOps,
                               nullptr, &e));
  EXPECT_EQ(e.message, nullptr);
  // Releasing a record that holds no message leaves it empty.
  StrictParseErrorRelease(&e);
  EXPECT_EQ(e.message, nullptr);
}

// An empty range may come as two null pointers (an empty string_view).
TEST(StrictParserTest, EmptyRangeOfNullPointers) {
  // Starts non-null to show that a failure resets the output.
  Json::Value value(5);
  std::string errors;
  EXPECT_FALSE(StrictParse(nullptr, nullptr, &value, RequestOptions(), &errors));
  EXPECT_EQ(errors, "EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(value.isNull());
}

TEST(StrictParserTest, StrictParseOutputs) {
  Json::Value value(5);
  // A success leaves the error string as it was.
  std::string errors = "unchanged";
  const std::string text = R"({"name": "AddFakeNet", "args": [1.5, [1, 2]]})";
  ASSERT_TRUE(StrictParse(text.data(), text.data() + text.size(), &value,
                          RequestOptions(), &errors));
  EXPECT_EQ(errors, "unchanged");
  EXPECT_EQ(value["name"], Json::Value("AddFakeNet"));
  EXPECT_EQ(value["args"][1][1], Json::Value(2));

  // A failure after part of the document, or all of it, was built leaves
  // the output null.
  for (const std::string bad : {"[1, 2", R"({"a": [1, {"b": "c")", "1 2",
                                R"({"name": "GetCost"} {})", "\"s\" x", "[[[]]] /"}) {
    value = Json::Value(5);
    EXPECT_FALSE(StrictParse(bad.data(), bad.data() + bad.size(), &value,
                             RequestOptions(), nullptr))
        << bad;
    EXPECT_TRUE(value.isNull()) << bad;
  }
}

TEST(ReplaceInvalidUtf8Test, ReplacesMaximalIllFormedSubparts) {
  // The UTF-8 encoding of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(ReplaceInvalidUtf8("plain {\"a\": 1}"), "plain {\"a\": 1}");
  EXPECT_EQ(ReplaceInvalidUtf8("\xC3\xA9\xF0\x9F\x98\x80"),
            "\xC3\xA9\xF0\x9F\x98\x80");
  // A two-byte lead followed by a non-continuation byte is one ill-formed subsequence; the ':'
  // after it is kept.
  EXPECT_EQ(ReplaceInvalidUtf8("a\xC3: x"), "a" + r + ": x");
  // A three-byte sequence cut short after two bytes is replaced once.
  EXPECT_EQ(ReplaceInvalidUtf8("\xE2\x82:"), r + ":");
  // C0 can never begin a sequence, so each of the two bytes is replaced on its own.
  EXPECT_EQ(ReplaceInvalidUtf8("\xC0\xAF"), r + r);
  // ED followed by A0 would encode a surrogate, so all three bytes are replaced one by one.
  EXPECT_EQ(ReplaceInvalidUtf8("\xED\xA0\x80"), r + r + r);
  EXPECT_EQ(ReplaceInvalidUtf8("\xFF\xFE"), r + r);
  // A four-byte sequence cut off by the end of the text is replaced once.
  EXPECT_EQ(ReplaceInvalidUtf8("end\xF0\x9F\x98"), "end" + r);
  EXPECT_EQ(ReplaceInvalidUtf8(""), "");
}

}  // namespace
}  // namespace jsoncpp_shim
