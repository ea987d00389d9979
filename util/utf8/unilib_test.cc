/*
 * Tests IsStructurallyValidUtf8 three ways: a table of hand-chosen byte strings with known
 * verdicts, a death test for a negative length, and a differential test that runs a generated
 * Python script and compares each verdict with Python's strict UTF-8 decoder. The table covers
 * each encoded-length boundary, overlong forms, surrogates, code points past U+10FFFF, stray
 * continuation bytes and an embedded NUL.
 */
#include "util/utf8/unilib.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace {

TEST(IsStructurallyValidUtf8Test, Table) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"\xc2\x80", true},           // U+0080
      {"\xdf\xbf", true},           // U+07FF
      {"\xe0\xa0\x80", true},       // U+0800
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xee\x80\x80", true},       // U+E000
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\xbf\xbf", false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},              // stray continuation
      {"abcdefgh\xe2\x82", false},  // truncated after an ASCII run
      {"\xe2\x82\xac", true},       // euro sign
      {std::string("a\0b", 3), true},
  };
  // Each case passes its size explicitly, so the NUL in the last case counts as a byte rather than
  // ending the string.
  for (const Case& c : cases) {
    EXPECT_EQ(IsStructurallyValidUtf8(c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
              c.valid)
        << absl::CHexEscape(c.bytes);
  }
  // A null pointer with a zero length is valid, like the empty string.
  EXPECT_TRUE(IsStructurallyValidUtf8(nullptr, 0));
}

TEST(IsStructurallyValidUtf8DeathTest, NegativeLengthIsAFatalCheck) {
  // The expected message is the fatal check's text, with both operands, -1 and 0, as the check
  // reports them.
  EXPECT_DEATH(IsStructurallyValidUtf8("x", -1),
               "unilib.cc:87\\] Check failed: byte_length >= 0 \\(-1 vs. 0\\)");
}

// Random and edge-biased byte strings, judged by Python's strict decoder.
constexpr char kGenerator[] = R"(
import random
r = random.Random(20261212)
edge = [0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
        0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf7, 0xf8, 0xfe, 0xff]
def code_point():
    lo, hi = r.choice([(0, 0x80), (0x80, 0x800), (0x800, 0xd800), (0xe000, 0x10000),
                       (0x10000, 0x110000)])
    return chr(r.randrange(lo, hi))
for i in range(30000):
    n = r.randint(0, 12)
    if i % 4 == 0:
        b = bytes(r.randrange(256) for _ in range(n))
    elif i % 4 == 1:
        b = ''.join(code_point() for _ in range(n)).encode()
    elif i % 4 == 2:
        s = bytearray(''.join(code_point() for _ in range(n)).encode())
        if s:
            s[r.randrange(len(s))] = r.choice(edge)
        b = bytes(s)
    else:
        b = bytes(r.choice(edge) for _ in range(n))
    if i % 7 == 0:
        b = b'a' * r.randint(0, 20) + b
    try:
        b.decode('utf-8', 'strict')
        ok = 1
    except UnicodeDecodeError:
        ok = 0
    print(b.hex(), ok)
)";

TEST(IsStructurallyValidUtf8Test, AgreesWithPythonsStrictDecoder) {
  // The script goes under TEST_TMPDIR when the environment sets it, and under the build's fallback
  // directory otherwise.
  const char* dir = std::getenv("TEST_TMPDIR");
  const std::string script = absl::StrCat(dir != nullptr ? dir : TEST_BINDIR_FALLBACK, "/utf8_cases.py");
  std::ofstream(script) << kGenerator;
  // popen runs the script through the shell and yields its standard output as a stream; a null
  // pipe ends the test.
  FILE* pipe = popen(absl::StrCat(QUORIX_PYTHON3, " ", script).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128];
  int cases = 0;
  int valid = 0;
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    // "<hex bytes> <0 or 1>"; the hex part is empty for zero bytes.
    const std::string text(line);
    // The last blank is searched for, so the hex part may be empty: the line for zero bytes is a
    // blank followed by the verdict.
    const size_t blank = text.rfind(' ');
    ASSERT_NE(blank, std::string::npos) << text;
    const std::string hex = text.substr(0, blank);
    // The verdict is the character right after the blank; the trailing newline is never looked at.
    const bool expected = text[blank + 1] == '1';
    const std::string bytes = absl::HexStringToBytes(hex);
    EXPECT_EQ(IsStructurallyValidUtf8(bytes.data(), static_cast<int32_t>(bytes.size())), expected)
        << hex;
    ++cases;
    valid += expected ? 1 : 0;
  }
  // pclose gives the script's exit status, so a Python error also fails the test.
  EXPECT_EQ(pclose(pipe), 0);
  // The script prints one line per iteration, 30000 in all.
  EXPECT_EQ(cases, 30000);
  // Both verdicts are well represented.
  EXPECT_GT(valid, 5000);
  EXPECT_LT(valid, 25000);
}

}  // namespace
