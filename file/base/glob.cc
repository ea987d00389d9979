#include "file/base/glob.h"

#include <cstddef>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"

namespace util {
namespace {

// The wildcard forms, each with its own fragment.
enum Form {
  kQuestion = 0,          // ?
  kStar = 1,              // *
  kStarQuestion = 2,      // *?  (one or more bytes)
  kDoubleStar = 3,        // **
  kDoubleStarQuestion = 4,  // **?
  kDoubleStarSlash = 5,   // **/
  kNumForms = 6,
};

// kFragments[match_dot][match_leading_underscore][form][at_component_start].
// At the start of a component a wildcard must not match a leading "." (or
// "_") unless the options allow it; away from the start it may match
// anything but "/". A double star crosses "/" but never lets a component it
// enters begin with a forbidden byte.
constexpr const char* kFragments[2][2][kNumForms][2] = {
    // match_dot = false
    {
        // match_leading_underscore = false
        {
            {"[^/]", "[^/._]"},
            {"[^/]*", "(?:[^/._][._]*)*"},
            {"[^/]+", "[^/._][^/]*"},
            {"[._]*(?:/|[^/._][._]*)*", "(?:/|[^/._][._]*)*"},
            {"(?:[^/]+|[^/]*(?:/+[^/._][^/]*)+)", "(?:/|[^/._][._]*)*[^/._][._]*"},
            {"[._]*(?:/|[^/._][._]*)*/", "(?:(?:/|[^/._][._]*)*/|)"},
        },
        // match_leading_underscore = true
        {
            {"[^/]", "[^/.]"},
            {"[^/]*", "(?:[^/.]\\.*)*"},
            {"[^/]+", "[^/.][^/]*"},
            {"\\.*(?:/|[^/.]\\.*)*", "(?:/|[^/.]\\.*)*"},
            {"(?:[^/]+|[^/]*(?:/+[^/.][^/]*)+)", "(?:/|[^/.]\\.*)*[^/.]\\.*"},
            {"\\.*(?:/|[^/.]\\.*)*/", "(?:(?:/|[^/.]\\.*)*/|)"},
        },
    },
    // match_dot = true
    {
        // match_leading_underscore = false
        {
            {"[^/]", "[^/_]"},
            {"[^/]*", "(?:[^/_]_*)*"},
            {"[^/]+", "[^/_][^/]*"},
            {"_*(?:/|[^/_]_*)*", "(?:/|[^/_]_*)*"},
            {"(?:[^/]+|[^/]*(?:/+[^/_][^/]*)+)", "(?:/|[^/_]_*)*[^/_]_*"},
            {"_*(?:/|[^/_]_*)*/", "(?:(?:/|[^/_]_*)*/|)"},
        },
        // match_leading_underscore = true
        {
            {"[^/]", "[^/]"},
            {"[^/]*", "[^/]*"},
            {"[^/]+", "[^/]+"},
            {".*", ".*"},
            {".*[^/]", ".*[^/]"},
            {".*/", "(?:.*/|)"},
        },
    },
};

bool IsRegexSpecial(char c) {
  switch (c) {
    case '$':
    case '(':
    case ')':
    case '+':
    case '.':
    case '^':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// Appends the class that starts with the "[" at pattern[open] and ends with
// the "]" at pattern[close] (close >= open + 2); the caller continues after
// `close`.
//
// The closing "]" is the first one at or after open + 2 (a "]" right after
// the "[" is a member), also when the class is negated: "[!]a]" is the class
// "[!]" followed by the literal "a]". One rule for both kinds of class.
void AppendClass(absl::string_view pattern, size_t open, size_t close, std::string* out) {
  out->push_back('[');
  size_t j = open + 1;
  bool negated = false;
  if (j < close && (pattern[j] == '^' || pattern[j] == '!')) {
    // A negated class would otherwise match "/", which no wildcard may.
    out->append("^/");
    negated = true;
    ++j;
  }
  while (j < close) {
    const char c = pattern[j];
    if (c == '[' && j + 1 < close && pattern[j + 1] == ':') {
      // "[:" opens a character class name in RE2; a glob member "[" is just
      // a bracket.
      out->append("\\[");
      ++j;
      continue;
    }
    if (!negated && j + 2 < close && pattern[j + 1] == '-') {
      const unsigned char low = static_cast<unsigned char>(c);
      const unsigned char high = static_cast<unsigned char>(pattern[j + 2]);
      if (low < '0' && high >= '/') {
        // The range spans "/": split it into the parts below and above.
        if (low < '/') {
          out->push_back(c);
          out->append("-.");
        }
        if (high > '/') {
          out->append("0-");
          out->push_back(pattern[j + 2]);
        }
        j += 3;
        continue;
      }
    }
    if (c == '/') {
      ++j;
      continue;
    }
    out->push_back(c);
    ++j;
  }
  out->push_back(']');
}

}  // namespace

std::string GlobEscape(absl::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 1);
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool GlobUnescape(absl::string_view pattern, std::string* out) {
  CHECK(out != nullptr);
  out->clear();
  out->reserve(pattern.size());
  bool plain = true;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) {
        out->push_back(c);  // a lone "\" at the end stays
        plain = false;
        break;
      }
      out->push_back(pattern[++i]);
      continue;
    }
    if (c == '*' || c == '?' || c == '[') plain = false;
    out->push_back(c);
  }
  return plain;
}

std::string GlobToRegex(absl::string_view pattern, const GlobToRegexOptions& options) {
  const auto& fragments =
      kFragments[options.match_dot ? 1 : 0][options.match_leading_underscore ? 1 : 0];
  std::string out = "^";
  out.reserve(pattern.size() * 2 + 2);
  bool component_start = true;
  size_t i = 0;
  const size_t n = pattern.size();
  while (i < n) {
    const char c = pattern[i];
    if (IsRegexSpecial(c)) {
      out.push_back('\\');
      out.push_back(c);
      component_start = false;
      ++i;
    } else if (c == '?') {
      out.append(fragments[kQuestion][component_start ? 1 : 0]);
      component_start = false;
      ++i;
    } else if (c == '*') {
      size_t stars = 0;
      while (i < n && pattern[i] == '*') {
        ++stars;
        ++i;
      }
      const bool doubled = options.double_star && stars >= 2;
      Form form = doubled ? kDoubleStar : kStar;
      bool starts_component = false;
      if (i < n && pattern[i] == '?') {
        form = doubled ? kDoubleStarQuestion : kStarQuestion;
        ++i;
      } else if (doubled && i < n && pattern[i] == '/') {
        form = kDoubleStarSlash;
        starts_component = true;
        ++i;
      }
      out.append(fragments[form][component_start ? 1 : 0]);
      component_start = starts_component;
    } else if (c == '[') {
      // A class needs at least "[x]"; the "]" right after the "[" is a
      // member, so the closing one is searched from the byte after it.
      const size_t close = n - i >= 3 ? pattern.find(']', i + 2) : absl::string_view::npos;
      if (close == absl::string_view::npos) {
        out.append("\\[");
        ++i;
      } else {
        AppendClass(pattern, i, close, &out);
        i = close + 1;
      }
      component_start = false;
    } else if (c == '\\') {
      if (i + 1 == n) {
        out.append("\\\\$");
        return out;
      }
      const char next = pattern[i + 1];
      if (absl::ascii_isalnum(static_cast<unsigned char>(next))) {
        // "\d" is a class in RE2 but a plain "d" in a glob: drop the "\" and
        // read the letter or digit as itself.
        ++i;
      } else {
        out.push_back('\\');
        out.push_back(next);
        component_start = false;
        i += 2;
      }
    } else {
      out.push_back(c);
      component_start = c == '/';
      ++i;
    }
  }
  out.push_back('$');
  return out;
}

}  // namespace util
