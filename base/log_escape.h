// Text from outside the program in a log line, kept to that one line.
//
// A file name, or a status message that quotes one or quotes a parser, may
// hold any byte: a newline would start what reads as a log line of its own
// (a name could forge one), and an escape sequence would be acted on by the
// terminal that shows standard error. Streamed through LogEscaped, such text
// is written in C style:
//
//   LOG(INFO) << "Reading text file: " << base_logging::LogEscaped(name);
//   // name "a\nb\x1b[1m" -> "Reading text file: a\nb\x1b[1m", on one line
//
// The form: a backslash is written "\\"; newline, carriage return and tab
// "\n", "\r", "\t"; every other control character and every byte that is
// not part of well-formed UTF-8 "\xHH" (two lower-case hex digits per
// byte): the C0 controls 00..1F, DEL 7F, and the C1 controls U+0080..U+009F
// (their two bytes each, "\xc2\x80"). Everything else, printable ASCII and
// well-formed UTF-8, is kept. The result is well-formed UTF-8 without a
// control character, and the escaping can be undone.
//
// Only the text handed to LogEscaped is escaped; the rest of the line is
// the program's own. Replies and statuses keep their bytes: escape where
// the text is written to the log, not where it is made.
//
// Where the line is not streamed, the same escape comes as a string
// (LogEscapedText, for a message put together with StrCat) or into a
// buffer of the caller's (LogEscapedInto, for raw log lines and failure
// handlers, which may not allocate).
//
// Thread-safety: no state; any thread. Writing allocates nothing beyond
// what the stream does; LogEscapedInto allocates nothing and is
// async-signal-safe.
#ifndef BASE_LOG_ESCAPE_H_
#define BASE_LOG_ESCAPE_H_

#include <cstddef>
#include <ostream>
#include <string>

#include "absl/strings/string_view.h"

namespace base_logging {

// `text` as it is streamed into a log line (see above). Holds a view: the
// text must outlive the statement.
class LogEscaped {
 public:
  explicit LogEscaped(absl::string_view text) : text_(text) {}

  friend std::ostream& operator<<(std::ostream& out, const LogEscaped& escaped);

 private:
  absl::string_view text_;
};

// The escape of `text` as a string: what streaming LogEscaped(text) writes.
std::string LogEscapedText(absl::string_view text);

// Writes the escape of `text` into `buffer` (of `size` bytes, at least 4)
// with a terminating NUL and returns `buffer`. An escape that does not fit
// whole is left out with all that follows, and the text ends in "..." then.
// Allocates nothing; async-signal-safe.
const char* LogEscapedInto(absl::string_view text, char* buffer, size_t size);

}  // namespace base_logging

#endif  // BASE_LOG_ESCAPE_H_
