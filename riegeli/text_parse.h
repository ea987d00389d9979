// Text-format message parsing from a reader.
#ifndef RIEGELI_TEXT_PARSE_H_
#define RIEGELI_TEXT_PARSE_H_

#include <cstdint>
#include <limits>

#include "absl/status/status.h"
#include "google/protobuf/message.h"
#include "riegeli/reader.h"

namespace riegeli {

struct TextParseOptions {
  // Skip fields and extensions that the message type does not declare,
  // instead of failing on them.
  bool allow_unknown_fields = false;
  // The most bytes of text parsed: the text parser counts the positions of
  // its input in an int.
  uint64_t max_size = std::numeric_limits<int>::max();
};

// Parses the text-format message that `src` holds, up to its end, and
// merges it into `*dest` (repeated fields are appended to). The text is
// parsed as it is read, never held whole.
//
// Failures:
//  * more than `options.max_size` bytes: RESOURCE_EXHAUSTED "Text-format
//    message of type <type> too large: <n> bytes" when the reader's
//    KnownSize() tells the size (nothing is read then), else "... too large:
//    more than <max_size> bytes" as soon as the text passes the limit;
//  * a parse failure: INVALID_ARGUMENT whose message names the message type
//    and lists every parse error as "line:column: text", one per line;
//  * a failure of the reader: returned unchanged.
// `*dest` may hold a part of the input after a failure.
absl::Status ParseTextMessage(Reader& src, google::protobuf::Message* dest,
                              const TextParseOptions& options = {});

}  // namespace riegeli

#endif  // RIEGELI_TEXT_PARSE_H_
