// Where a request's value ends, for the two sides of the command protocol's
// framing (docs/protocol.md, "Framing:").
//
// A request has no length prefix: the evaluator reads it as it arrives, and a
// request longer than the socket's buffer arrives in pieces. A piece that
// parses on its own and ends at its value ("{...}", or that and one final
// "\n" or "\r\n") is answered at once (frontend/request_loop.cc). So what
// follows a request's value in the same request must never be cut off right
// there:
//
//  * the evaluator answers a text that parses at once only when nothing but
//    one such line end follows its value (EndsAtItsValue); otherwise it waits
//    a moment for more of the same request;
//  * a client sends the bytes around the end of the value (and the line end
//    after it) in one write (RequestJoint), so that no piece ends there.
//
// Both sides find the end of the value with JsonValueEnd, which knows what
// the request parser takes as blank: blanks (space, tab, CR, LF), "//"
// comments up to CR or LF, "/* */" comments, and a UTF-8 byte-order mark at
// the start.
//
// Thread-safety: plain functions of their arguments.
#ifndef FRONTEND_REQUEST_FRAMING_H_
#define FRONTEND_REQUEST_FRAMING_H_

#include <cstddef>

#include "absl/strings/string_view.h"

namespace frontend {

// The offset just past the first complete top-level JSON value of `text`,
// after the blanks and comments before it: an object or array by its
// brackets' depth (outside strings and comments), a string up to its
// unescaped closing quote, a literal or number up to the last of its letters,
// digits, signs and points. absl::string_view::npos when the text ends before
// a value is complete, or holds no value start. Exact for a text that parses;
// for one that does not, only a guess (nothing of such a text parses).
size_t JsonValueEnd(absl::string_view text);

// For a request text that parses: whether nothing follows its value but at
// most one final "\n" or "\r\n" right after it. Looks at the last bytes, and
// at the whole text only when it holds a '/' (a comment may follow the value).
bool EndsAtItsValue(absl::string_view text);

// A write this long or shorter arrives as one piece: a Unix stream socket
// queues it whole (its smallest send buffer takes more than twice as much in
// one buffer of its own), and a read takes it whole.
inline constexpr size_t kOnePieceBytes = 1024;

// The bytes [begin, end) of a request that a client sends in one write of at
// most kOnePieceBytes bytes; the bytes before and after may go in writes of
// any length. The request is `text` followed by one zero byte when
// `with_zero`. The joint holds the whole request when it is that short, and
// otherwise the last byte of the text's value, the byte after it, and the
// one line end after the value with the byte after that: so no piece of the
// request ends where the evaluator would answer what it has read at once.
// begin == end: no joint is needed (the text holds no complete value, so no
// piece of it parses).
struct RequestJoint {
  size_t begin = 0;
  size_t end = 0;
};
RequestJoint FindRequestJoint(absl::string_view text, bool with_zero);

}  // namespace frontend

#endif  // FRONTEND_REQUEST_FRAMING_H_
