/*
 * Table tests for the splitting, unescaping and key-value helpers. Each table row gives an input
 * text and the expected result, and a loop runs the function on it and compares. Output containers
 * start with a marker entry or stale value, so a row also shows whether a function appends,
 * replaces or leaves its output alone. The host-and-port table checks that a failure writes
 * nothing. Verbose log lines are checked by capturing entries at level 1, and a fatal check is
 * checked by a death test.
 */
#include "strings/split.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SplitEscapedStringTest, Table) {
  struct Case {
    std::string text;
    char delimiter;
    std::vector<std::string> pieces;
    // The same split with empty pieces dropped. An empty text gives no pieces here but one empty
    // piece in `pieces`.
    std::vector<std::string> skip_empty;
  } cases[] = {
      {"a\\,b,,c", ',', {"a,b", "", "c"}, {"a,b", "c"}},
      {"", ',', {""}, {}},
      {",", ',', {"", ""}, {}},
      {"ab\\", ',', {"ab\\"}, {"ab\\"}},          // a backslash at the end stays
      {"a\\xb", ',', {"a\\xb"}, {"a\\xb"}},       // before an ordinary character it stays
      {"a\\\\,b", ',', {"a\\", "b"}, {"a\\", "b"}},  // an escaped backslash
      {"a\\\\\\,b", ',', {"a\\,b"}, {"a\\,b"}},
      {"x:y::z", ':', {"x", "y", "", "z"}, {"x", "y", "z"}},
  };
  // Worked row: "a\\\\\\,b" holds an escaped backslash and then an escaped comma, so nothing
  // splits and the one piece is a, backslash, comma, b.
  for (const Case& c : cases) {
    std::vector<std::string> pieces = {"kept"};
    SplitEscapedString(c.text, c.delimiter, &pieces);
    pieces.erase(pieces.begin());  // appended after what was there
    EXPECT_THAT(pieces, ElementsAreArray(c.pieces)) << c.text;
    std::vector<std::string> skipped;
    SplitEscapedStringSkipEmpty(c.text, c.delimiter, &skipped);
    EXPECT_THAT(skipped, ElementsAreArray(c.skip_empty)) << c.text;
  }
}

// A backslash delimiter is rejected by a raw check before any splitting; the pattern matches the
// check text and its message.
TEST(SplitEscapedStringDeathTest, BackslashDelimiterIsARawFatalCheck) {
  std::vector<std::string> out;
  EXPECT_DEATH(SplitEscapedString("a", '\\', &out),
               "split.cc.*430.*RAW: Check !delimiter_check\\('\\\\\\\\'\\) failed: \\\\ is not "
               "allowed as a delimiter.");
}

TEST(BackslashUnescapeTest, Table) {
  const CharSet comma = CharSet::Of(",");
  const CharSet comma_and_backslash = CharSet::Of(",\\");
  // A backslash is removed only before a character in the allowed set; before any other character,
  // or at the end of the text, it stays. With only "," allowed, three backslashes and a comma keep
  // the first two backslashes and unescape the comma. With the backslash allowed too, the first
  // pair becomes one backslash.
  struct Case {
    std::string text;
    const CharSet* allowed;
    std::string out;
  } cases[] = {
      {"a\\,b", &comma, "a,b"},
      {"a\\x", &comma, "a\\x"},
      {"\\\\\\,", &comma, "\\\\,"},
      {"\\\\\\,", &comma_and_backslash, "\\,"},
      {"plain", &comma, "plain"},
      {"end\\", &comma, "end\\"},
      {"\xff\\\xff", &comma, "\xff\\\xff"},
  };
  for (const Case& c : cases) {
    // The "<" prefix shows that the result is appended, not assigned.
    std::string out = "<";
    BackslashUnescape(c.text, *c.allowed, &out);
    EXPECT_EQ(out, "<" + c.out) << c.text;
  }
  // A set built from a high byte holds that byte but not one that shares its low seven bits, so
  // membership does not drop the top bit.
  EXPECT_TRUE(CharSet::Of("\xff").Contains('\xff'));
  EXPECT_FALSE(CharSet::Of("\xff").Contains('\x7f'));
}

// Records each key and value that SplitStringAndParse passes, in order, in the Pairs that
// `context` points to.
bool Collect(void* context, absl::string_view key, absl::string_view value) {
  static_cast<Pairs*>(context)->emplace_back(key, value);
  return false;  // not looked at
}

// Pieces are separated by "," and empty pieces are skipped; each piece must be key:value with
// exactly one ":". Parsing stops at the first bad piece, so "x:1,a,b:2" makes only the x call and
// returns false.
TEST(SplitStringAndParseTest, Table) {
  struct Case {
    std::string text;
    bool result;
    Pairs calls;
  } cases[] = {
      {"a:1,,b:2", true, {{"a", "1"}, {"b", "2"}}},
      {"", true, {}},
      {":,k:", true, {{"", ""}, {"k", ""}}},
      {"a:1:2", false, {}},
      {"a", false, {}},
      {"x:1,a,b:2", false, {{"x", "1"}}},
  };
  for (const Case& c : cases) {
    Pairs calls;
    EXPECT_EQ(SplitStringAndParse(c.text, &calls, &Collect), c.result) << c.text;
    EXPECT_EQ(calls, c.calls) << c.text;
  }
}

// The output is replaced, so "stale" never survives. False when any pair lacks a value, but the
// pairs are still filled: "k=" gives {k,""}. Repeated kv delimiters collapse ("k==v"). With an
// empty pair delimiter the whole text is one pair, split at its first ":" or "=", so "k:v=w" gives
// k and "v=w".
TEST(SplitStringIntoKeyValuePairsTest, Table) {
  struct Case {
    std::string text;
    std::string kv;
    std::string pair;
    bool result;
    Pairs pairs;
  } cases[] = {
      {"k=v x=y", "=", " ", true, {{"k", "v"}, {"x", "y"}}},
      {"k==v", "=", " ", true, {{"k", "v"}}},
      {"k=", "=", " ", false, {{"k", ""}}},
      {"", "=", " ", false, {{"", ""}}},
      {"k=v,,x=y", "=", ",", false, {{"k", "v"}, {"", ""}, {"x", "y"}}},
      {"k:v=w", ":=", "", true, {{"k", "v=w"}}},
      {"noval", "=", ",", false, {{"", ""}}},
  };
  for (const Case& c : cases) {
    Pairs pairs = {{"stale", "stale"}};
    EXPECT_EQ(SplitStringIntoKeyValuePairs(c.text, c.kv, c.pair, &pairs), c.result) << c.text;
    EXPECT_EQ(pairs, c.pairs) << c.text;
  }
}

// The key ends at the first ": ", and the values split on "," keeping empty ones. A missing
// delimiter fails with no key; nothing after it fails with no value, yet the key is still written.
TEST(SplitStringIntoKeyValuesTest, ValuesAndTheVerboseLine) {
  std::string key;
  std::vector<std::string> values;
  EXPECT_TRUE(SplitStringIntoKeyValues("k: a,b,,c", ": ", ",", &key, &values));
  EXPECT_EQ(key, "k");
  EXPECT_THAT(values, ElementsAre("a", "b", "", "c"));

  // Verbose level 1 makes the failure lines emitted and captured; it is reset before the capture
  // is read.
  absl::SetFlag(&FLAGS_v, 1);
  base_logging::LogCapture capture;
  EXPECT_FALSE(SplitStringIntoKeyValues("novalue", "=", "", &key, &values));
  EXPECT_FALSE(SplitStringIntoKeyValues("k=", "=", "", &key, &values));
  EXPECT_EQ(key, "k");
  absl::SetFlag(&FLAGS_v, 0);
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "cannot parse key from line: novalue");
  EXPECT_EQ(entries[0].file, "strings/split.cc");
  EXPECT_EQ(entries[0].line, 237);
  EXPECT_EQ(entries[0].verbosity, 1);
  EXPECT_EQ(entries[1].message, "cannot parse value from line: k=");
  EXPECT_EQ(entries[1].line, 246);
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string text;
    int32_t default_port;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"h:80", 1, true, "h", 80},
      {"[::1]:443", 1, true, "::1", 443},
      {"[::1]", 7, true, "::1", 7},
      {"::1", 7, true, "::1", 7},
      {"h", 7, true, "h", 7},
      {"", 7, true, "", 7},
      {"h:007", 1, true, "h", 7},
      {"h:65535", 1, true, "h", 65535},
      {"h:", 1, false, "", 0},
      {"h:65536", 1, false, "", 0},
      {"h:99999999999999999999", 1, false, "", 0},
      {"h:8a", 1, false, "", 0},
      {"h:-1", 1, false, "", 0},
      {"[1.2.3.4]", 1, false, "", 0},
      {"[1.2.3.4]:80", 1, false, "", 0},
      {"[]:80", 1, false, "", 0},
      {"[::1", 1, false, "", 0},
      {"[::1]:", 1, false, "", 0},
      {"[::1]x", 1, false, "", 0},
      {"h", -1, false, "", 0},
      {"h", 65536, false, "", 0},
      {"h:80", -1, true, "h", 80},  // the default is checked only when used
  };
  for (const Case& c : cases) {
    // Sentinels: on failure neither output may change. The 20-digit port must fail, not wrap into
    // range.
    absl::string_view host = "untouched";
    uint16_t port = 12345;
    EXPECT_EQ(SplitHostPort(c.text, c.default_port, &host, &port), c.ok) << c.text;
    EXPECT_EQ(host, c.ok ? c.host : "untouched") << c.text;
    EXPECT_EQ(port, c.ok ? c.port : 12345) << c.text;
  }
}

}  // namespace
