#include "frontend/request_framing.h"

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

TEST(FindRequestJointTest, Cases) {
  const std::string get_cost = R"({"name":"GetCost"})";
  const std::string blanks(600000, ' ');
  const std::string long_value = R"({"args": [)" + blanks + "]}";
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
      // Long: the value's last byte and the byte after it.
      {get_cost + blanks, true, 17, 19},
      {get_cost + blanks + "x", false, 17, 19},
      {get_cost + "\r" + blanks, true, 17, 19},
      // The line end after the value, and the byte after it, go too.
      {get_cost + "\n" + blanks, true, 17, 20},
      {get_cost + "\r\n" + blanks, true, 17, 21},
      {get_cost + "\r\n" + blanks, true, 17, 21},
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
