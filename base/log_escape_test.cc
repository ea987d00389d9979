#include "base/log_escape.h"

#include <sstream>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "utf8_range/utf8_validity.h"

namespace base_logging {
namespace {

using std::string_literals::operator""s;

std::string Escaped(const std::string& text) {
  std::ostringstream out;
  out << LogEscaped(text);
  return out.str();
}

TEST(LogEscapedTest, EscapesControlsBackslashesAndBrokenUtf8Only) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"plain /path/net list.pb.txt 'q' \"d\" ~", "plain /path/net list.pb.txt 'q' \"d\" ~"},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {"a\\nb", "a\\\\nb"},  // a backslash of the text: the escape stays reversible
      {"red\x1b[31m", "red\\x1b[31m"},
      {"nul\0x"s, "nul\\x00x"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      // Well-formed UTF-8 is kept: 2, 3 and 4 bytes.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // The C1 controls U+0080 and U+009B (CSI) and the first kept one, U+00A0.
      {"\xc2\x80|\xc2\x9b|\xc2\xa0", "\\xc2\\x80|\\xc2\\x9b|\xc2\xa0"},
      // Bytes of no well-formed sequence: a lone 8-bit CSI, a stray
      // continuation, a cut sequence, an overlong "/", a surrogate.
      {"\x9b" "2J", "\\x9b2J"},
      {"\x80", "\\x80"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xff", "\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string escaped = Escaped(c.text);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_TRUE(utf8_range::IsStructurallyValid(escaped));
    // The string and buffer forms write the same.
    EXPECT_EQ(LogEscapedText(c.text), c.escaped);
    char buffer[64];
    EXPECT_EQ(std::string(LogEscapedInto(c.text, buffer, sizeof(buffer))), c.escaped);
  }
}

// A buffer too small for the escape holds its longest prefix that ends
// between two characters or escapes and leaves room for "...", then "...":
// never a part of an escape or of a UTF-8 sequence.
TEST(LogEscapedTest, IntoACutBufferKeepsWholeEscapesAndCharacters) {
  struct Case {
    std::string text;
    size_t size;
    std::string written;
  } cases[] = {
      {"abcdef", 7, "abcdef"},  // fits exactly
      {"abcdefg", 7, "abc..."},
      {"ab\ncd", 7, "ab\\ncd"},  // the newline's escape fits exactly
      {"ab\ncd", 6, "ab..."},
      {"a\x1b[31m", 8, "a..."},  // "\x1b" is not cut
      {"\x1b\x1b", 8, "\\x1b..."},
      {"\x1b", 4, "..."},
      {"ab\xe2\x82\xac" "cde", 8, "ab..."},  // the euro sign (3 bytes) is not cut
      {"a\xe2\x82\xac" "bcde", 8, "a\xe2\x82\xac..."},
      {"\\\\\\\\\\", 9, "\\\\\\\\..."},  // five backslashes: each "\\" is whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::vector<char> buffer(c.size, '#');
    EXPECT_EQ(std::string(LogEscapedInto(c.text, buffer.data(), buffer.size())), c.written);
  }
}

// Streamed into a log line, the text stays on that line.
TEST(LogEscapedTest, LogLineStaysOneLine) {
  LogCapture capture;
  LOG(INFO) << "Reading text file: " << LogEscaped("a\nI0101 00:00:00.000000 1 forged.cc:1] x")
            << " (" << 7 << ")";
  const std::vector<LogCapture::Entry> entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message,
            "Reading text file: a\\nI0101 00:00:00.000000 1 forged.cc:1] x (7)");
  EXPECT_THAT(entries[0].text, ::testing::EndsWith("] " + entries[0].message + "\n"));
}

}  // namespace
}  // namespace base_logging
