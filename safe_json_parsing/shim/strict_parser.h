// The strict JSON parser: the request parser behind the JSON shim's back
// end 1.
//
// Two layers:
//
//  * StrictParseBytes: the parser proper. It reads one JSON document from a
//    byte range and reports every value it reads through a table of sixteen
//    builder callbacks (ValueBuilderOps), in document order. It knows nothing
//    of any value type; on failure it fills a StrictParseError with the error
//    text, line and column.
//
//  * StrictParse: builds a jsoncpp value tree with StrictParseBytes, the same
//    tree jsoncpp's own reader builds for the same document.
//
// The grammar is RFC 8259 JSON with switchable leniencies (StrictParseOptions):
// comments, trailing commas, raw line breaks and raw control characters in
// strings, replacement of unpaired surrogate escapes by U+FFFD, raw bytes in
// strings that are not UTF-8, and the escape \' for a single quote.
//
// Error texts have the form "<what> at line L column C". Lines count from 1;
// only LF ends a line. The column counts the bytes of that line up to and
// including the byte at which the parser stopped; when the input ended
// before the construct was complete the column counts the bytes read on the
// last line (so an empty input is "line 1 column 0"). A byte-order mark that
// was skipped is not counted. When the input ends inside a construct, the
// error is always one of the "EOF while parsing ..." texts, also inside a
// literal ("tru") or a \u escape ("\u12"); only a '/' that ends the input
// after the document is "expected `/` or `*` after `/`", since no value is
// due there.
//
// Thread-safety: both functions are re-entrant and keep no state between
// calls; the callbacks run on the calling thread.
#ifndef SAFE_JSON_PARSING_SHIM_STRICT_PARSER_H_
#define SAFE_JSON_PARSING_SHIM_STRICT_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "json/value.h"

namespace jsoncpp_shim {

// What the parser accepts beyond strict JSON.
struct StrictParseOptions {
  // Nesting bound. The document has a remaining depth of stack_limit - 1 and
  // the elements of a container one less than the container. A container
  // whose remaining depth is 0 is refused with "recursion limit exceeded":
  // an array at once (even an empty one), an object when its first member
  // begins. So with 128, 127 containers may be nested. Must be at least 1.
  uint64_t stack_limit = 128;
  // A comma directly before ']' or '}' is accepted.
  bool allow_trailing_commas = false;
  // A \u escape of a lone surrogate becomes U+FFFD instead of an error.
  bool replace_unpaired_surrogates = false;
  // "//" line comments (up to LF or CR) and "/* */" block comments count as
  // white space.
  bool allow_comments = true;
  // Raw LF and CR bytes may stand inside strings.
  bool allow_raw_line_breaks_in_strings = true;
  // Raw bytes below 0x20 other than LF and CR may stand inside strings.
  bool allow_raw_control_chars_in_strings = false;
  // Raw bytes in strings are taken as they are, UTF-8 or not.
  bool allow_invalid_utf8_in_strings = false;
  // The escape \' stands for a single quote.
  bool allow_escaped_single_quote = false;
};

// The error record of StrictParseBytes. Owns its message; the destructor
// releases it (as does StrictParseErrorRelease).
struct StrictParseError {
  StrictParseError() = default;
  StrictParseError(const StrictParseError&) = delete;
  StrictParseError& operator=(const StrictParseError&) = delete;
  ~StrictParseError();

  // NUL-terminated error text ending in " at line L column C", or null when
  // no error was reported.
  char* message = nullptr;
  // Line of the error, from 1; -1 when it does not fit.
  int32_t line = 0;
  // Column of the error (see the file comment); -1 when it does not fit.
  int32_t column = 0;
};

// Releases the message of `error` and clears the record.
void StrictParseErrorRelease(StrictParseError* error);

// The builder callbacks. Each receives the builder context of the current
// container. The append_* entries add an element at the end of an array
// context; the set_* entries set the member `key` (key_size bytes, not
// NUL-terminated, may contain zero bytes) of an object context, replacing an
// earlier value of that key. The entries that start a container return the
// context of the new, empty container. String data is UTF-8 (unless
// allow_invalid_utf8_in_strings) and is valid only during the call.
struct ValueBuilderOps {
  void (*append_null)(void* array);
  void (*append_bool)(void* array, bool value);
  void (*append_int64)(void* array, int64_t value);
  void (*append_uint64)(void* array, uint64_t value);
  void (*append_double)(void* array, double value);
  void (*append_string)(void* array, const char* data, size_t size);
  void* (*append_array)(void* array);
  void* (*append_object)(void* array);
  void (*set_null)(void* object, const char* key, size_t key_size);
  void (*set_bool)(void* object, const char* key, size_t key_size, bool value);
  void (*set_int64)(void* object, const char* key, size_t key_size,
                    int64_t value);
  void (*set_uint64)(void* object, const char* key, size_t key_size,
                     uint64_t value);
  void (*set_double)(void* object, const char* key, size_t key_size,
                     double value);
  void (*set_string)(void* object, const char* key, size_t key_size,
                     const char* data, size_t size);
  void* (*set_array)(void* object, const char* key, size_t key_size);
  void* (*set_object)(void* object, const char* key, size_t key_size);
};

// Parses data[0, size) as one JSON document and reports it to `root` in array
// context, so that the document is the root's first element. A UTF-8
// byte-order mark at the start is skipped. Numbers: an integer that is
// negative, or at most 2147483647, is reported as int64; a larger one that
// fits 64 bits as uint64; every other number (fraction, exponent, or an
// integer beyond 64 bits) as the correctly rounded double; a number beyond
// the double range is refused with "number out of range".
// Returns true on success. On failure returns false with `error` filled (any
// earlier message is released first); values reported before the failure
// stay with the builder.
// Running out of memory (the parser's own stack, a string's unescaped
// bytes, the error text) throws std::bad_alloc, and an exception thrown by a
// callback leaves the parse as it is: `error` holds no message then, and
// the values reported so far stay with the builder.
// REQUIRES: options.stack_limit >= 1 (0 ends the process); `error` not null;
// every entry of `ops` is set.
bool StrictParseBytes(const char* data, size_t size,
                      const StrictParseOptions& options,
                      const ValueBuilderOps& ops, void* root,
                      StrictParseError* error);

// Parses [begin, end) into *value as jsoncpp values. Returns true on
// success. On failure *value is null, `errors` (when not null) receives the
// error text, and false is returned.
// Running out of memory throws std::bad_alloc with *value null and
// `errors` as it was; a string value that jsoncpp cannot allocate (it
// throws Json::RuntimeError) counts as running out of memory.
// REQUIRES: begin <= end; value not null; options.stack_limit >= 1.
bool StrictParse(const char* begin, const char* end, Json::Value* value,
                 const StrictParseOptions& options, std::string* errors);

// Returns `text` with every byte that is not part of a well-formed UTF-8
// sequence replaced by U+FFFD (one replacement per maximal ill-formed
// subsequence); well-formed text comes back unchanged. Used where request
// bytes are echoed in a reply.
std::string ReplaceInvalidUtf8(absl::string_view text);

}  // namespace jsoncpp_shim

#endif  // SAFE_JSON_PARSING_SHIM_STRICT_PARSER_H_
