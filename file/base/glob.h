// String functions on glob patterns: escaping a name so that it matches only
// itself, removing escapes, and turning a pattern into a regular expression.
//
//   util::GlobEscape("a*b");                          // "a\*b"
//   std::string plain;
//   util::GlobUnescape("a\\*b", &plain);              // true, plain == "a*b"
//   util::GlobToRegex("*.txt", {false, true, false}); // "^(?:[^/.]\.*)*\.txt$"
//
// The glob syntax: "*" matches any run of bytes within one path component,
// "?" one byte, "[...]" one byte of a class ("[!...]" or "[^...]" negated),
// and "\" makes the next byte literal. Patterns and names are byte strings.
//
// Pure functions; any thread may call them at any time.
#ifndef FILE_BASE_GLOB_H_
#define FILE_BASE_GLOB_H_

#include <string>

#include "absl/strings/string_view.h"

namespace util {

// `text` with a "\" before every "*", "?", "[" and "\".
std::string GlobEscape(absl::string_view text);

// Writes `pattern` with every "\x" pair replaced by x to `*out` (a "\" that
// is the last byte stays). Returns true when the pattern holds no unescaped
// "*", "?" or "[" and does not end in a lone "\", that is, when `*out` names
// exactly one path. REQUIRES: out != nullptr.
bool GlobUnescape(absl::string_view pattern, std::string* out);

// How GlobToRegex treats the start of a path component and double stars.
struct GlobToRegexOptions {
  // Wildcards may match a leading ".".
  bool match_dot = false;
  // Wildcards may match a leading "_".
  bool match_leading_underscore = true;
  // "**" crosses directory levels; otherwise a run of stars is one star.
  bool double_star = false;
};

// An anchored regular expression (RE2 syntax, to be matched as Latin-1
// bytes) equivalent to the glob `pattern`. Wildcards never match "/". A
// bracket expression is rewritten so that it never matches "/" either; an
// unclosed "[" is a literal bracket.
//
// The result is not checked: some bracket expressions give an expression
// that RE2 refuses (a reversed range such as "[z-a]", a class ending in a
// backslash). Callers compile it and decide.
std::string GlobToRegex(absl::string_view pattern, const GlobToRegexOptions& options);

}  // namespace util

#endif  // FILE_BASE_GLOB_H_
