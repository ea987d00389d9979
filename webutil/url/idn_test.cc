/*
 * Tests IsValidHostnameSyntax against a table and against a regular expression on random names.
 * Tests IdnToAscii against a table, checks its single verbose log line on refusal, and compares it
 * with the output of a Python IDNA script run as a child process. The random generator is seeded
 * with 14, so every run sees the same names.
 */
#include "webutil/url/idn.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/escaping.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace {

bool Valid(const std::string& name) {
  return IsValidHostnameSyntax(name.data(), static_cast<int32_t>(name.size()));
}

TEST(IsValidHostnameSyntaxTest, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"a.b.", true},
      {"1a.b", true},  // only the last label must begin with a letter
      {"node-7.rack3.example", true},
      {"A.B", true},
      {std::string(63, 'x'), true},
      {std::string(64, 'x'), false},
      {std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(63, 'z') + "." +
           std::string(63, 'w') + "." + std::string(63, 'v'),
       true},  // no limit on the total length
      {"", false},
      {"a..b", false},
      {".a", false},
      {"a.b..", false},
      {"-a.b", false},
      {"a-.b", false},
      {"1a", false},
      {"a.1b", false},
      {"a.1b.", false},
      {"a_b.c", false},
      {"a.b-", false},
      {std::string("ab\0.c", 5), false},  // the NUL ends the dot search, then fails
      {std::string("a.b\0", 4), false},
      {"b\xc3\xbc" "cher.test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Valid(c.name), c.valid) << absl::CEscape(c.name);
  }
  EXPECT_FALSE(IsValidHostnameSyntax("a", -1));
}

TEST(IsValidHostnameSyntaxTest, AgreesWithARegularExpression) {
  // A label is a letter or digit, optionally followed by up to 61 letters, digits or hyphens and a
  // closing letter or digit, so it is 1 to 63 bytes long.
  const std::string label = "[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?";
  // The last label follows the same pattern but must begin with a letter.
  const std::string last = "[A-Za-z](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?";
  // Any number of dotted labels, then the last label and an optional trailing dot; FullMatch
  // requires the whole name to match.
  const RE2 oracle("(?:" + label + "\\.)*" + last + "\\.?");
  ASSERT_TRUE(oracle.ok());
  // The rare bytes mixed into names: a doubled '.' makes empty labels more likely, and NUL, a
  // non-ASCII byte and a space must all be refused.
  const char kAlphabet[] = {'a', 'Z', 'q', '0', '9', '-', '.', '.', '_', '\0', '\xc3', ' '};
  std::mt19937 rng(14);
  int valid = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string name;
    const int labels = 1 + rng() % 4;
    for (int l = 0; l < labels; ++l) {
      // One separator in twenty is '_', which the syntax rules refuse inside a name.
      if (l > 0) name.push_back(rng() % 20 == 0 ? '_' : '.');
      // One label in eight is 60 to 65 bytes long, straddling the 63-byte limit; the rest are 0 to
      // 5 bytes long, where 0 gives an empty label.
      const int length = rng() % 8 == 0 ? 60 + rng() % 6 : rng() % 6;
      for (int k = 0; k < length; ++k) {
        // Three bytes in four come from "abcxyz019-", and one in four from kAlphabet.
        name.push_back(rng() % 4 == 0 ? kAlphabet[rng() % sizeof(kAlphabet)]
                                      : "abcxyz019-"[rng() % 10]);
      }
    }
    if (rng() % 10 == 0) name.push_back('.');
    const bool expected = RE2::FullMatch(name, oracle);
    ASSERT_EQ(Valid(name), expected) << absl::CEscape(name);
    valid += expected;
  }
  EXPECT_GT(valid, 5000);  // both answers are well represented
  EXPECT_LT(valid, 55000);
}

TEST(IdnToAsciiTest, Table) {
  struct Case {
    std::string input;
    const char* ascii;  // null: refused
  };
  const Case cases[] = {
      {"b\xc3\xbc" "cher", "xn--bcher-kva"},
      {"B\xc3\x9c" "CHER.Test", "xn--bcher-kva.test"},
      {"Node7.Example.TEST", "node7.example.test"},  // ASCII: lower-cased
      {"stra\xc3\x9f" "e.de", "strasse.de"},          // transitional
      {"a_b.test", "a_b.test"},                       // no STD3 rules
      {"a\xd7\x90.test", nullptr},                    // mixed directions in a label
      {"a..b", nullptr},
      {std::string(64, 'x') + ".test", nullptr},
      {"\xff\xfe", nullptr},  // not UTF-8
  };
  for (const Case& c : cases) {
    // Starts from a marker, so the refused cases can prove that *output is left untouched.
    std::string out = "unchanged";
    const bool ok = IdnToAscii(c.input.data(), c.input.size(), &out);
    if (c.ascii == nullptr) {
      EXPECT_FALSE(ok) << absl::CEscape(c.input) << " gave " << out;
      EXPECT_EQ(out, "unchanged");
    } else {
      EXPECT_TRUE(ok) << absl::CEscape(c.input);
      EXPECT_EQ(out, c.ascii) << absl::CEscape(c.input);
    }
  }
}

TEST(IdnToAsciiTest, RefusalIsAVerboseLine) {
  // Verbose level 1 is on only around the call, and it is restored before the assertions so that a
  // failed check cannot leave it raised.
  const int saved = absl::GetFlag(FLAGS_v);
  absl::SetFlag(&FLAGS_v, 1);
  base_logging::LogCapture capture;
  std::string out;
  EXPECT_FALSE(IdnToAscii("a..b", 4, &out));
  absl::SetFlag(&FLAGS_v, saved);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].severity, base_logging::INFO);
  EXPECT_EQ(capture.entries()[0].verbosity, 1);
  // The ICU status stays U_ZERO_ERROR: the empty label is reported through the error bits only.
  EXPECT_EQ(capture.entries()[0].message,
            "ToASCII error: U_ZERO_ERROR, error bits: 0x1, input: a..b");
}

// Debian's python3-idna (UTS #46, transitional) and ICU agree on every name
// both accept; the names only one accepts are listed, not failed: the two
// follow different rule sets beyond UTS #46 (IDNA2008 context rules and
// code-point tables in python3-idna, the bidirectional rule in ICU).
TEST(IdnToAsciiTest, AgreesWithPythonIdnaWhereBothSucceed) {
  const char* srcdir = std::getenv("TEST_SRCDIR");
  ASSERT_NE(srcdir, nullptr) << "TEST_SRCDIR is set by the test registration";
  const std::string command =
      std::string("/usr/bin/python3 ") + srcdir + "/webutil/url/idn_oracle.py 20000 14";
  FILE* oracle = popen(command.c_str(), "r");
  ASSERT_NE(oracle, nullptr);
  char hex[4096], expected[4096];
  int both = 0, only_icu = 0, only_python = 0, neither = 0;
  std::vector<std::string> listed;
  // Each output line holds the input in hex and the expected ASCII name, or "-" when the script
  // refuses the input. The %4095s widths keep fscanf inside the 4096-byte buffers.
  while (fscanf(oracle, "%4095s %4095s", hex, expected) == 2) {
    const std::string input = absl::HexStringToBytes(hex);
    std::string out;
    const bool icu_ok = IdnToAscii(input.data(), input.size(), &out);
    const bool python_ok = std::string(expected) != "-";
    if (icu_ok && python_ok) {
      ++both;
      ASSERT_EQ(out, expected) << input;
    } else if (icu_ok != python_ok) {
      (icu_ok ? only_icu : only_python)++;
      if (listed.size() < 12) {
        // At most 12 disagreements are kept for the printed report, each with the side that
        // accepted it and that side's result.
        listed.push_back(input + (icu_ok ? "  ICU: " + out : std::string("  python3-idna: ") +
                                                                 expected));
      }
    } else {
      ++neither;
    }
  }
  EXPECT_EQ(pclose(oracle), 0);
  // Every one of the 20000 requested names must be read back, so output that stops early fails
  // here.
  EXPECT_EQ(both + only_icu + only_python + neither, 20000);
  EXPECT_GT(both, 8000);
  std::string report;
  for (const std::string& line : listed) report += "\n  " + line;
  // The counts and examples are printed for reading; only the checks above decide the outcome.
  printf("both %d, only ICU %d, only python3-idna %d, neither %d; examples:%s\n", both, only_icu,
         only_python, neither, report.c_str());
}

}  // namespace
