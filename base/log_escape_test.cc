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
  }
}

// Every byte value, alone and after a kept lead byte: the result never holds
// a control character and is always well-formed UTF-8.
TEST(LogEscapedTest, NoControlCharacterSurvives) {
  for (int b = 0; b < 256; ++b) {
    for (const std::string& text : {std::string(1, static_cast<char>(b)),
                                    "\xc2"s + static_cast<char>(b),
                                    "\xe2\x82"s + static_cast<char>(b)}) {
      const std::string escaped = Escaped(text);
      ASSERT_TRUE(utf8_range::IsStructurallyValid(escaped)) << b;
      for (size_t i = 0; i < escaped.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(escaped[i]);
        ASSERT_FALSE(c < 0x20 || c == 0x7F) << b;
        // A C1 control is C2 followed by 80..9F.
        ASSERT_FALSE(c == 0xC2 && i + 1 < escaped.size() &&
                     static_cast<unsigned char>(escaped[i + 1]) < 0xA0)
            << b;
      }
    }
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
