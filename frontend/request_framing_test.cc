#include "frontend/request_framing.h"

#include <algorithm>
#include <string>

#include "gtest/gtest.h"

namespace frontend {
namespace {

constexpr size_t kNone = absl::string_view::npos;

TEST(JsonValueEndTest, Cases) {
  struct Case {
    std::string text;
    size_t end;
  } cases[] = {
      {R"({"name":"GetCost"})", 18},
      {R"({"name":"GetCost"}   )", 18},
      {R"({"name":"GetCost"})"
       "\r\n",
       18},
      {R"(  {"a": [1, {"b": []}]} x)", 23},
      {R"([1, [2, [3]]] ])", 13},
      // Brackets, quotes and slashes inside strings, escaped quotes.
      {R"({"a": "}]{[", "b": "\"}", "c": "\\"} })", 36},
      {R"({"path": "kl://x/y"})", 20},
      // Comments before and inside the value, comments after it.
      {R"(/* { */ // }
{"a": /* } */ 1 // }
} // }})",
       35},
      {"{\"a\": 1 // }\r}", 14},
      {R"({"a": 1} /* x */)", 8},
      // A '/' that begins no comment inside a container.
      {R"([1 / 2])", 7},
      // Strings, literals and numbers at the top.
      {R"("a\"b" c)", 6},
      {"true ", 4},
      {"null", 4},
      {"-12.5e+3,", 8},
      {"0.000000", 8},
      {"\xEF\xBB\xBF{}", 5},
      // No complete value.
      {"", kNone},
      {"   \t\r\n ", kNone},
      {R"({"name":"GetCost")", kNone},
      {R"({"name":"GetCost})", kNone},
      {R"("abc)", kNone},
      {R"("abc\")", kNone},
      {"/* {} ", kNone},
      {"// {}", kNone},
      {"}", kNone},
      {",1", kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonValueEnd(c.text), c.end) << c.text;
  }
}

TEST(EndsAtItsValueTest, Cases) {
  struct Case {
    std::string text;  // parses
    bool at_once;
  } cases[] = {
      {R"({"name":"GetCost"})", true},
      {R"({"name":"GetCost"})"
       "\n",
       true},
      {R"({"name":"GetCost"})"
       "\r\n",
       true},
      {R"(  {"name": "SavePlacement", "args": ["kl://a/b.plc"]})", true},
      {R"(/* c */ {"name":"GetCost"})", true},
      {"42", true},
      // More than one line end, other blanks, comments after the value.
      {R"({"name":"GetCost"} )", false},
      {R"({"name":"GetCost"})"
       "\n\n",
       false},
      {R"({"name":"GetCost"} )"
       "\n",
       false},
      {R"({"name":"GetCost"})"
       "\r",
       false},
      {R"({"name":"GetCost"})"
       "\t",
       false},
      {R"({"name":"GetCost"} // x)", false},
      {R"({"name":"GetCost"} // })", false},
      {R"({"name":"GetCost"}/**/)", false},
      {R"({"name":"GetCost"}/**/)"
       "\n",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndsAtItsValue(c.text), c.at_once) << c.text;
  }
}

// The evaluator's decision for a text that parses, at the edge of a read
// that holds whole writes only and beyond it.
TEST(RequestMayGoOnTest, WholeReadsAreAnsweredAtOnceLongerOnesWhereTheyMayGoOn) {
  using std::string_literals::operator""s;
  const std::string get_cost = R"({"name":"GetCost"})";
  struct Case {
    std::string bytes;  // as read; the text is up to the first zero byte
    bool number;
    bool may_go_on;  // in a read longer than kWholeReadBytes, or in several
  } cases[] = {
      {get_cost, false, false},
      {get_cost + "\n", false, false},
      {get_cost + "\r\n", false, false},
      {get_cost + "\0"s, false, false},
      {get_cost + " ", false, true},
      {get_cost + "\n\n", false, true},
      {get_cost + "\t\n", false, true},
      {get_cost + "\r\n\r\n", false, true},
      {get_cost + "\0\n"s, false, true},
      {get_cost + " /* c */", false, true},
      {"{\n  \"name\": \"GetCost\"\n}\n\n", false, true},
      {"1", true, true},
      {"-0.5\n", true, true},
      {"12\0"s, true, false},
  };
  for (const Case& c : cases) {
    const absl::string_view text(c.bytes.data(), std::min(c.bytes.size(), c.bytes.find('\0')));
    SCOPED_TRACE(c.bytes);
    // Alone in one read that began at a write's start: a request that arrived
    // whole, answered at once, however it ends.
    EXPECT_FALSE(RequestMayGoOn(c.bytes.size(), text, true, c.number));
    // Gathered from several reads, or read where a write may have begun
    // before: the rule of the value's end.
    EXPECT_EQ(RequestMayGoOn(c.bytes.size(), text, false, c.number), c.may_go_on);
    // The same ending on a read of kWholeReadBytes bytes, and of one more.
    for (const size_t size : {kWholeReadBytes, kWholeReadBytes + 1}) {
      const std::string padded = std::string(size - c.bytes.size(), ' ') + c.bytes;
      const absl::string_view padded_text(padded.data(), size - (c.bytes.size() - text.size()));
      EXPECT_EQ(RequestMayGoOn(size, padded_text, true, c.number),
                size > kWholeReadBytes && c.may_go_on)
          << size;
    }
  }
}

TEST(FindRequestJointTest, Cases) {
  const std::string get_cost = R"({"name":"GetCost"})";
  const std::string blanks(600000, ' ');
  const std::string long_value = R"({"args": [)" + blanks + "]}";
  // A value that ends at offset `end`.
  const auto at = [](size_t end) { return "[" + std::string(end - 2, ' ') + "]"; };
  struct Case {
    std::string text;
    bool with_zero;
    size_t begin;
    size_t end;
  } cases[] = {
      // Short: the whole request, the zero byte with it.
      {get_cost, true, 0, 19},
      {get_cost + "   ", true, 0, 22},
      {std::string(1023, ' '), true, 0, 1024},
      // Long, the value ending early: the first kOnePieceBytes bytes, which
      // hold the value's last byte, the byte after it, and the line end after
      // the value with the byte after that.
      {get_cost + blanks, true, 0, 1024},
      {get_cost + blanks + "x", false, 0, 1024},
      {get_cost + "\r" + blanks, true, 0, 1024},
      {get_cost + "\n" + blanks, true, 0, 1024},
      {get_cost + "\r\n" + blanks, true, 0, 1024},
      {"7" + blanks, true, 0, 1024},
      // The value ending at the edge: the first bytes while the joint ends
      // within them, else the joint alone, which then begins beyond
      // kWholeReadBytes.
      {at(1021) + blanks, true, 0, 1024},
      {at(1021) + "\r\n" + blanks, true, 0, 1024},
      {at(1022) + "\r\n" + blanks, true, 1021, 1025},
      {at(1022) + "\n" + blanks, true, 0, 1024},
      {at(1023) + "\n" + blanks, true, 1022, 1025},
      {at(1024) + blanks, true, 1023, 1025},
      {at(1025) + blanks, false, 1024, 1026},
      // A long value that ends the text: its last byte and the zero byte.
      {long_value, true, long_value.size() - 1, long_value.size() + 1},
      {long_value, false, long_value.size() - 1, long_value.size()},
      {long_value + "\n", true, long_value.size() - 1, long_value.size() + 2},
      // No complete value: nothing of it parses.
      {"{" + blanks, true, 0, 0},
      {blanks, true, 0, 0},
  };
  for (const Case& c : cases) {
    const RequestJoint joint = FindRequestJoint(c.text, c.with_zero);
    EXPECT_EQ(joint.begin, c.begin) << c.text.substr(0, 40) << " " << c.with_zero;
    EXPECT_EQ(joint.end, c.end) << c.text.substr(0, 40) << " " << c.with_zero;
  }
}

}  // namespace
}  // namespace frontend
