// Where a request's value ends, for the two sides of the command protocol's
// framing (docs/protocol.md, "Framing:").
//
// A request has no length prefix: the evaluator reads it as it arrives, and a
// request longer than the socket's buffer arrives in pieces. A read ends
// where the peer's bytes queued so far end: never inside a write of at most
// kOnePieceBytes bytes, which the socket queues whole (the reader asks for up
// to a megabyte), but anywhere between two writes, and inside a longer write
// wherever the socket buffer made the writer wait. So the evaluator answers
// a text that parses as soon as it is read only where no read can have cut
// it (RequestMayGoOn):
//
//  * a first read of a request of at most kWholeReadBytes bytes, which
//    began where a write began, holds only whole writes: nothing more of the
//    request is on its way, and it is answered at once, whatever follows its
//    value (blanks, line ends, a comment, a zero byte and anything);
//  * in a longer read, or in bytes gathered from several reads, a text that
//    ends at its value, or with one final "\n", "\r\n" or zero byte, is
//    answered at once (EndsAtItsValue); otherwise the evaluator waits a
//    moment for more of the same request;
//  * a client sends a longer request with a first write of more than
//    kWholeReadBytes bytes, and the bytes around the end of the value (and
//    the line end after it) in one write (RequestJoint), so that no read of
//    its request ends within its first kWholeReadBytes bytes, nor where a
//    text that parses would be answered at once.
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

// The longest joint around the end of a value (RequestJoint): the value's
// last byte, "\r\n" and the byte after it.
inline constexpr size_t kLongestValueJointBytes = 4;

// A first read of a request this long or shorter, which began where a write
// of the peer began, holds whole writes only: a client's request goes out
// with its first kOnePieceBytes bytes in one write, or with a first write
// that ends just before a joint beyond this length (FindRequestJoint).
inline constexpr size_t kWholeReadBytes = kOnePieceBytes - kLongestValueJointBytes;

// For a request whose text parses: whether the `bytes_read` bytes read for
// it may be only its start, so that what follows within a short wait still
// belongs to it. `text` is the request's text, the bytes read up to their
// first zero byte. `one_read`: they came in one read that began where a
// write of the peer began (the first read of a request, after a request that
// did not end at the read limit, whose read may have cut a write). `number`:
// the text's value is a number, whose every prefix is a number.
//
// Rule: a first read of at most kWholeReadBytes bytes holds only whole
// writes, and is the whole request, however it ends. Otherwise the bytes may
// go on where something other than one final "\n", "\r\n" or zero byte
// follows the value (blanks, a comment, bytes behind a zero byte), or where
// the value is a number that ends the text. Looks at the last bytes for the
// request of every day: no allocation.
bool RequestMayGoOn(size_t bytes_read, absl::string_view text, bool one_read, bool number);

// The bytes [begin, end) of a request that a client sends in one write of at
// most kOnePieceBytes bytes; the bytes before and after may go in writes of
// any length. The request is `text` followed by one zero byte when
// `with_zero`. The joint holds the whole request when it is that short.
// Otherwise it holds the last byte of the text's value, the byte after it,
// and the one line end after the value with the byte after that (at most
// kLongestValueJointBytes bytes), so that no piece of the request ends where
// the evaluator would answer what it has read at once; and where those end
// within the first kOnePieceBytes bytes, the joint is those first bytes
// (begin 0), so that no read of the request ends within kWholeReadBytes
// bytes either (a joint further on begins beyond kWholeReadBytes, after a
// first write of more than kWholeReadBytes bytes). begin == end: no joint is
// needed (the text holds no complete value, so no piece of it parses).
struct RequestJoint {
  size_t begin = 0;
  size_t end = 0;
};
RequestJoint FindRequestJoint(absl::string_view text, bool with_zero);

}  // namespace frontend

#endif  // FRONTEND_REQUEST_FRAMING_H_
