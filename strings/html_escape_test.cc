/*
 * Checks the escaping functions against a hand-written table, the buffer form's truncation at its
 * reserve, and lines produced by an external Python script. Each table row goes through both the
 * pointer and the returning forms, with and without the white space option.
 */
#include "strings/html_escape.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"

namespace {

TEST(HtmlEscapeTest, Table) {
  struct Case {
    std::string input;
    std::string escaped;
    std::string with_spaces;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a<b & 'c'", "a&lt;b &amp; &#39;c&#39;", "a&lt;b &amp; &#39;c&#39;"},
      {"\"x\">", "&quot;x&quot;&gt;", "&quot;x&quot;&gt;"},
      {"a\tb\nc\vd\fe\rf g", "a\tb\nc\vd\fe\rf g", "a b c d e f g"},
      {std::string("\x00\x80\xff\x7f", 4), std::string("\x00\x80\xff\x7f", 4),
       std::string("\x00\x80\xff\x7f", 4)},
  };
  for (const Case& c : cases) {
    // Starting from other text shows that the pointer forms replace the output rather than append
    // to it.
    std::string out = "old content";
    HtmlEscape(c.input.data(), c.input.size(), &out);
    EXPECT_EQ(out, c.escaped) << absl::CEscape(c.input);
    HtmlEscapeWithSpaces(c.input.data(), c.input.size(), &out);
    EXPECT_EQ(out, c.with_spaces) << absl::CEscape(c.input);
    EXPECT_EQ(HtmlEscape(c.input), c.escaped);
    EXPECT_EQ(HtmlEscapeWithSpaces(c.input), c.with_spaces);
  }
}

TEST(HtmlEscapeTest, ToBufferStopsAtTheReserve) {
  struct Case {
    const char* input;
    size_t buffer_size;
    bool backslash_mode;
    const char* written;  // null: nothing written at all
  };
  const Case cases[] = {
      {"<<", 0, false, nullptr},
      {"<<", 1, false, ""},
      {"<<", 6, false, ""},
      {"<<", 7, false, "&lt;"},     // the second "<" does not fit beside the reserve
      {"<<", 11, false, "&lt;&lt;"},
      {"abcdefgh", 8, false, "ab"},  // plain bytes stop at the reserve too
      {"\"'", 7, true, ""},
      {"\"'", 8, true, "\\&quot;"},
      {"\"'", 15, true, "\\&quot;\\&#39;"},
      {"\"'", 13, false, "&quot;&#39;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " into " + std::to_string(c.buffer_size));
    // One byte more than the buffer, filled with 'z', catches any write past buffer_size; in the
    // zero-size case even buffer[0] must stay untouched.
    std::vector<char> buffer(c.buffer_size + 1, 'z');
    const size_t n = HtmlEscapeToBuffer(c.input, strlen(c.input), buffer.data(), c.buffer_size,
                                        false, c.backslash_mode);
    if (c.written == nullptr) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(buffer[0], 'z');
      continue;
    }
    EXPECT_EQ(n, strlen(c.written));
    EXPECT_EQ(std::string(buffer.data()), c.written);
    EXPECT_EQ(buffer[c.buffer_size], 'z');  // nothing past the buffer
  }
}

TEST(HtmlEscapeTest, MatchesPythonsHtmlEscape) {
  const char* srcdir = std::getenv("TEST_SRCDIR");
  ASSERT_NE(srcdir, nullptr) << "TEST_SRCDIR is set by the test registration";
  const std::string command =
      std::string("/usr/bin/python3 ") + srcdir + "/strings/html_escape_oracle.py 5000 14";
  FILE* oracle = popen(command.c_str(), "r");
  ASSERT_NE(oracle, nullptr);
  std::vector<char> in_hex(1 << 16), out_hex(1 << 16);
  int compared = 0;
  // Widths of 65535 leave room for the terminating NUL in the 65536-byte vectors.
  while (fscanf(oracle, "%65535s %65535s", in_hex.data(), out_hex.data()) == 2) {
    const std::string a = in_hex.data(), b = out_hex.data();
    // A lone "-" stands for an empty string, which %s could not read as a token.
    const std::string input = a == "-" ? "" : absl::HexStringToBytes(a);
    const std::string expected = b == "-" ? "" : absl::HexStringToBytes(b);
    ASSERT_EQ(HtmlEscape(input), expected) << a;
    ++compared;
  }
  // A nonzero status means the script itself failed.
  EXPECT_EQ(pclose(oracle), 0);
  // The count must equal the 5000 passed to the script, so output cut short fails the test even
  // when every line read matched.
  EXPECT_EQ(compared, 5000);
}

}  // namespace
