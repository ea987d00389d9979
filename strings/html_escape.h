// HTML escaping of byte strings, for text and attribute values.
//
//   std::string out;
//   HtmlEscape(text.data(), text.size(), &out);   // a<b -> a&lt;b
//
// The five markup characters become entities: '"' "&quot;", '&' "&amp;",
// '\'' "&#39;", '<' "&lt;", '>' "&gt;". Every other byte (NUL and bytes
// 0x80-0xff included) is copied unchanged, except that the WithSpaces form
// turns space, tab, newline, vertical tab, form feed and carriage return
// into a plain space.
//
// Thread-safety: pure functions.
#ifndef STRINGS_HTML_ESCAPE_H_
#define STRINGS_HTML_ESCAPE_H_

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"

// Replaces *output by the escaped text. One pass: the output is sized once
// for the worst case (6 bytes per input byte, plus the NUL) and cut after.
void HtmlEscape(const char* text, size_t length, std::string* output);
// The same, with white space turned into spaces.
void HtmlEscapeWithSpaces(const char* text, size_t length, std::string* output);

// Returning forms of the two above.
std::string HtmlEscape(absl::string_view text);
std::string HtmlEscapeWithSpaces(absl::string_view text);

// Escapes into `buffer` of `buffer_size` bytes and NUL-terminates it;
// returns the number of bytes written before the NUL. A byte is escaped
// only while the room left exceeds the reserve of 6 bytes (7 in backslash
// mode: the longest entity and the NUL), so a small buffer gets a prefix of
// the escaped text: a buffer of 1 to 6 (7) bytes receives only the NUL, and
// a buffer of 0 bytes nothing (the result is 0). Backslash mode writes a
// backslash before "&quot;" and "&#39;".
size_t HtmlEscapeToBuffer(const char* text, size_t length, char* buffer, size_t buffer_size,
                          bool white_space_to_space, bool backslash_mode);

#endif  // STRINGS_HTML_ESCAPE_H_
