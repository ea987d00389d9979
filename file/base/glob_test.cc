// The glob string helpers: escaping and unescaping, and the regular
// expressions GlobToRegex writes, both as text and as what they match.
#include "file/base/glob.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "re2/re2.h"

namespace util {
namespace {

TEST(GlobEscapeTest, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain/name.txt", "plain/name.txt"},
      {"a*[b]\\", "a\\*\\[b]\\\\"},
      {"?", "\\?"},
      {"]!-^", "]!-^"},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobEscape(c.text), c.want) << c.text;
}

TEST(GlobUnescapeTest, Table) {
  struct Case {
    std::string pattern;
    std::string want;
    bool plain;
  };
  const Case cases[] = {
      {"a\\*b", "a*b", true},
      {"a*b", "a*b", false},
      {"ab\\", "ab\\", false},  // a lone trailing backslash stays
      {"", "", true},
      {"a\\\\b", "a\\b", true},
      {"a?", "a?", false},
      {"[", "[", false},  // any unescaped "[" counts, closed or not
      {"\\[x]", "[x]", true},
      {"\\a\\/", "a/", true},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(GlobUnescape(c.pattern, &out), c.plain) << c.pattern;
    EXPECT_EQ(out, c.want) << c.pattern;
  }
}

// Every byte string escapes into a pattern that unescapes back to it and
// holds no wildcard.
TEST(GlobEscapeTest, UnescapeUndoesEscape) {
  std::mt19937 random(20);
  const std::string alphabet = "ab*?[]\\/.!-^";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 9);
    for (int i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    std::string back;
    EXPECT_TRUE(GlobUnescape(GlobEscape(text), &back)) << text;
    EXPECT_EQ(back, text);
  }
}

// The wildcard fragments for each setting of (match_dot,
// match_leading_underscore) and each form, away from a component start and
// at one: "a" + wildcard and the wildcard alone.
TEST(GlobToRegexTest, FragmentTable) {
  struct Row {
    bool match_dot;
    bool underscore;
    const char* wildcard;
    bool double_star;
    const char* away;
    const char* at_start;
  };
  const Row rows[] = {
      {true, true, "?", false, "[^/]", "[^/]"},
      {true, true, "*", false, "[^/]*", "[^/]*"},
      {true, true, "*?", false, "[^/]+", "[^/]+"},
      {true, true, "**", true, ".*", ".*"},
      {true, true, "**?", true, ".*[^/]", ".*[^/]"},
      {true, true, "**/", true, ".*/", "(?:.*/|)"},
      {true, false, "?", false, "[^/]", "[^/_]"},
      {true, false, "*", false, "[^/]*", "(?:[^/_]_*)*"},
      {true, false, "*?", false, "[^/]+", "[^/_][^/]*"},
      {true, false, "**", true, "_*(?:/|[^/_]_*)*", "(?:/|[^/_]_*)*"},
      {true, false, "**?", true, "(?:[^/]+|[^/]*(?:/+[^/_][^/]*)+)", "(?:/|[^/_]_*)*[^/_]_*"},
      {true, false, "**/", true, "_*(?:/|[^/_]_*)*/", "(?:(?:/|[^/_]_*)*/|)"},
      {false, true, "?", false, "[^/]", "[^/.]"},
      {false, true, "*", false, "[^/]*", "(?:[^/.]\\.*)*"},
      {false, true, "*?", false, "[^/]+", "[^/.][^/]*"},
      {false, true, "**", true, "\\.*(?:/|[^/.]\\.*)*", "(?:/|[^/.]\\.*)*"},
      {false, true, "**?", true, "(?:[^/]+|[^/]*(?:/+[^/.][^/]*)+)",
       "(?:/|[^/.]\\.*)*[^/.]\\.*"},
      {false, true, "**/", true, "\\.*(?:/|[^/.]\\.*)*/", "(?:(?:/|[^/.]\\.*)*/|)"},
      {false, false, "?", false, "[^/]", "[^/._]"},
      {false, false, "*", false, "[^/]*", "(?:[^/._][._]*)*"},
      {false, false, "*?", false, "[^/]+", "[^/._][^/]*"},
      {false, false, "**", true, "[._]*(?:/|[^/._][._]*)*", "(?:/|[^/._][._]*)*"},
      {false, false, "**?", true, "(?:[^/]+|[^/]*(?:/+[^/._][^/]*)+)",
       "(?:/|[^/._][._]*)*[^/._][._]*"},
      {false, false, "**/", true, "[._]*(?:/|[^/._][._]*)*/", "(?:(?:/|[^/._][._]*)*/|)"},
  };
  for (const Row& r : rows) {
    const GlobToRegexOptions options{r.match_dot, r.underscore, r.double_star};
    SCOPED_TRACE(testing::Message() << "match_dot=" << r.match_dot << " underscore="
                                    << r.underscore << " wildcard=" << r.wildcard);
    EXPECT_EQ(GlobToRegex(std::string("a") + r.wildcard, options),
              std::string("^a") + r.away + "$");
    EXPECT_EQ(GlobToRegex(r.wildcard, options), std::string("^") + r.at_start + "$");
    // After a "/" the next byte starts a component again.
    EXPECT_EQ(GlobToRegex(std::string("d/") + r.wildcard, options),
              std::string("^d/") + r.at_start + "$");
    // Every fragment is an expression RE2 takes.
    RE2 re(GlobToRegex(r.wildcard, options));
    EXPECT_TRUE(re.ok()) << re.error();
  }
}

TEST(GlobToRegexTest, StarRuns) {
  const GlobToRegexOptions single{false, true, false};
  const GlobToRegexOptions doubled{false, true, true};
  // Without double_star a run of stars is one star; "**?" is star-question.
  EXPECT_EQ(GlobToRegex("a***", single), GlobToRegex("a*", single));
  EXPECT_EQ(GlobToRegex("a**?", single), GlobToRegex("a*?", single));
  // A double star followed by "/" leaves a component start behind it.
  EXPECT_EQ(GlobToRegex("**/*", doubled),
            "^(?:(?:/|[^/.]\\.*)*/|)(?:[^/.]\\.*)*$");
  // A single star with double_star on is still a single star.
  EXPECT_EQ(GlobToRegex("a*", doubled), GlobToRegex("a*", single));
}

TEST(GlobToRegexTest, BytesAndBrackets) {
  const GlobToRegexOptions local{false, true, false};
  struct Case {
    std::string pattern;
    std::string want;
  };
  const Case cases[] = {
      {"*.txt", "^(?:[^/.]\\.*)*\\.txt$"},
      {"a?c", "^a[^/]c$"},
      {"x[!a-c]", "^x[^/a-c]$"},
      {"x[^a]", "^x[^/a]$"},
      {"a.b(c)+{d}|e^$", "^a\\.b\\(c\\)\\+\\{d\\}\\|e\\^\\$$"},
      {"[a/b]", "^[ab]$"},               // "/" is dropped from a class
      {"[[:alpha:]]", "^[\\[:alpha:]]$"},  // "[:" is a bracket, not a class name
      {"[+-9]", "^[+-.0-9]$"},           // a range over "/" is split around it
      {"[/-9]", "^[0-9]$"},
      {"[+-/]", "^[+-.]$"},
      {"[!+-9]", "^[^/+-9]$"},           // negated: "^/" already keeps "/" out
      {"[]a]", "^[]a]$"},                // "]" first is a member
      {"[!]a]", "^[^/]a]$"},             // the closing "]" is the first after "[!"
      {"[ab", "^\\[ab$"},                // no "]": a literal bracket
      {"[]", "^\\[]$"},                  // fewer than 3 bytes left
      {"a[", "^a\\[$"},
      {"ab\\", "^ab\\\\$"},              // a trailing backslash is a backslash
      {"\\d\\*", "^d\\*$"},              // "\d" is a plain d, "\*" a star
      {"a\\.", "^a\\.$"},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobToRegex(c.pattern, local), c.want) << c.pattern;
}

// What the expressions match, for the local options (match_dot false) and
// with match_dot.
TEST(GlobToRegexTest, Matches) {
  struct Case {
    std::string pattern;
    bool match_dot;
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"*", false, "x.y", true},
      {"*", false, ".x", false},
      {"*", true, ".x", true},
      {"*", false, "_x", true},
      {"?x", false, ".x", false},
      {"a*", false, "a/b", false},  // never across "/"
      {"*.txt", false, "a.txt", true},
      {"*.txt", false, "..txt", false},
      // The component-start star can match nothing, so a name that is just
      // the literal part matches although it begins with ".".
      {"*.txt", false, ".txt", true},
      {"x[!a-c]", false, "xd", true},
      {"x[!a-c]", false, "x/", false},
      {"[+-9]", false, "/", false},
      {"[+-9]", false, "5", true},
      {"[+-9]", false, ",", true},
      {"ab\\", false, "ab\\", true},
      {"\\d", false, "d", true},
      {"\\d", false, "1", false},
  };
  for (const Case& c : cases) {
    RE2::Options latin1;
    latin1.set_encoding(RE2::Options::EncodingLatin1);
    const std::string regex = GlobToRegex(c.pattern, {c.match_dot, true, false});
    RE2 re(regex, latin1);
    ASSERT_TRUE(re.ok()) << c.pattern << " -> " << regex << ": " << re.error();
    EXPECT_EQ(RE2::FullMatch(c.name, re), c.want) << c.pattern << " vs " << c.name;
  }
}

// Bracket expressions RE2 refuses come out unchecked; callers compile and
// decide.
TEST(GlobToRegexTest, SomeClassesGiveExpressionsRe2Refuses) {
  for (const char* pattern : {"[z-a]", "a[\\]"}) {
    RE2::Options quiet;
    quiet.set_log_errors(false);
    RE2 re(GlobToRegex(pattern, {false, true, false}), quiet);
    EXPECT_FALSE(re.ok()) << pattern;
  }
}

}  // namespace
}  // namespace util
