// Text-format message parsing from a reader.
#ifndef RIEGELI_TEXT_PARSE_H_
#define RIEGELI_TEXT_PARSE_H_

#include "absl/status/status.h"
#include "google/protobuf/message.h"
#include "riegeli/reader.h"

namespace riegeli {

struct TextParseOptions {
  // Skip fields and extensions that the message type does not declare,
  // instead of failing on them.
  bool allow_unknown_fields = false;
};

// Reads the whole of `src` and merges the text-format message it holds into
// `*dest` (repeated fields are appended to). On a parse failure returns
// INVALID_ARGUMENT whose message names the message type and lists every
// parse error as "line:column: text", one per line; `*dest` may then hold a
// part of the input. A failure of the reader is returned unchanged.
absl::Status ParseTextMessage(Reader& src, google::protobuf::Message* dest,
                              const TextParseOptions& options = {});

}  // namespace riegeli

#endif  // RIEGELI_TEXT_PARSE_H_
