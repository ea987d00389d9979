// Splitting text: with backslash escapes, into key/value pairs, and into a
// host and a port.
//
//   std::vector<std::string> pieces;
//   SplitEscapedString("a\\,b,c", ',', &pieces);            // {"a,b", "c"}
//   std::vector<std::pair<std::string, std::string>> kv;
//   SplitStringIntoKeyValuePairs("k=v x=y", "=", " ", &kv);  // {k,v}, {x,y}
//   absl::string_view host; uint16_t port;
//   SplitHostPort("[::1]:443", 80, &host, &port);            // "::1", 443
//
// All functions are thread-compatible and keep no state.
#ifndef STRINGS_SPLIT_H_
#define STRINGS_SPLIT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"

// Splits `text` at `delimiter`, appending the pieces to *out. A backslash
// before a backslash or before the delimiter escapes it (the backslash is
// dropped); before any other character, or at the very end, it stays. An
// empty text gives one empty piece. A backslash delimiter is a fatal check.
void SplitEscapedString(absl::string_view text, char delimiter, std::vector<std::string>* out);
// As SplitEscapedString, without the empty pieces.
void SplitEscapedStringSkipEmpty(absl::string_view text, char delimiter,
                                 std::vector<std::string>* out);

// A set of bytes: bit (c % 64) of word (c / 64) is set for a member c.
struct CharSet {
  uint64_t words[4] = {0, 0, 0, 0};

  static constexpr CharSet Of(absl::string_view chars) {
    CharSet set;
    for (char c : chars) set.Add(c);
    return set;
  }
  constexpr void Add(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    words[u / 64] |= uint64_t{1} << (u % 64);
  }
  constexpr bool Contains(char c) const {
    const unsigned char u = static_cast<unsigned char>(c);
    return (words[u / 64] >> (u % 64)) & 1;
  }
};

// Appends `text` to *out with the escapes of the characters in `allowed`
// removed: a backslash before such a character is dropped; any other
// backslash stays (a backslash before a backslash that is not allowed
// stays, and the second one may escape what follows).
void BackslashUnescape(absl::string_view text, const CharSet& allowed, std::string* out);

// Splits `text` at ',' (empty pieces skipped) into key:value pieces and calls
// callback(context, key, value) for each in order (its result is not
// looked at). False at the first piece without exactly one ':' (the earlier
// pieces have been passed on); true otherwise, also for an empty text.
bool SplitStringAndParse(absl::string_view text, void* context,
                         bool (*callback)(void* context, absl::string_view key,
                                          absl::string_view value));

// Splits one `line` into the key (before the first of `kv_delimiters`) and
// the values (what follows every such delimiter, split at any of
// `value_delimiters`, empty parts kept; the whole of it without value
// delimiters). False, with a verbose line at level 1 naming the line, when
// there is no key delimiter or no value; *key and *values then hold what was
// parsed.
bool SplitStringIntoKeyValues(absl::string_view line, absl::string_view kv_delimiters,
                              absl::string_view value_delimiters, std::string* key,
                              std::vector<std::string>* values);

// Splits `text` at any of `pair_delimiters` (empty parts kept) and each part
// with SplitStringIntoKeyValues into (key, first value or ""). The pair is
// kept even when its part fails; the result is true when every part parsed.
bool SplitStringIntoKeyValuePairs(absl::string_view text, absl::string_view kv_delimiters,
                                  absl::string_view pair_delimiters,
                                  std::vector<std::pair<std::string, std::string>>* pairs);

// "host:port", "[v6 address]:port", "[v6 address]", "host" or an unbracketed
// v6 address (more than one ':'), the last three with `default_port`. A port
// is decimal digits up to 65535; the default must be in 0..65535 when used.
// On success writes *host (a view into `text`) and *port; on failure writes
// nothing and returns false.
bool SplitHostPort(absl::string_view text, int32_t default_port, absl::string_view* host,
                   uint16_t* port);

#endif  // STRINGS_SPLIT_H_
