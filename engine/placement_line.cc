#include "engine/placement_line.h"

#include <cctype>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace veldrana {
namespace {

struct Pieces {
  size_t count = 0;
  bool comment = false;
};

Pieces SplitPieces(absl::string_view line) {
  Pieces pieces;
  for (absl::string_view piece : absl::StrSplit(line, ' ', absl::SkipWhitespace())) {
    if (pieces.count == 0 && absl::StartsWith(piece, "#")) pieces.comment = true;
    ++pieces.count;
  }
  return pieces;
}

absl::Status ReadError(absl::string_view line) {
  return absl::InternalError(absl::StrCat("Error reading line: ", line));
}

}  // namespace

bool IsPlacementComment(absl::string_view line) { return SplitPieces(line).comment; }

PlacementLineReader::PlacementLineReader() { stream_.exceptions(std::ios_base::badbit); }

template <typename T>
bool PlacementLineReader::ReadField(T* value) {
  stream_ >> *value;
  if (stream_.fail()) return false;
  // The field must end its piece: only white space other than a blank (the
  // "\r" of a CRLF line) may follow it before the next blank or the end.
  // Looked at through the buffer itself, which is cheaper than the
  // stream's checked peek; the next extraction starts where this stops.
  std::stringbuf& buffer = *stream_.rdbuf();
  constexpr int kEnd = std::char_traits<char>::eof();
  int next = buffer.sgetc();
  while (next != kEnd && next != ' ' && std::isspace(next)) next = buffer.snextc();
  return next == kEnd || next == ' ';
}

absl::Status PlacementLineReader::Read(absl::string_view line, PlacementLine* fields) {
  const Pieces pieces = SplitPieces(line);
  fields->node = false;
  if (pieces.count == 0 || pieces.comment) return absl::OkStatus();
  if (pieces.count != 4 && pieces.count != 5) {
    return absl::InternalError(absl::StrCat("Unexpected number of tokens at line: ", line));
  }
  // One stream over the whole line reads the fields in order, each as a
  // white-space-separated number reader does; ReadField makes sure each ends
  // where its piece ends.
  line_.assign(line.data(), line.size());
  stream_.clear();
  stream_.str(line_);
  int fixed = 0;
  fields->orientation.clear();
  if (!ReadField(&fields->index) || !ReadField(&fields->x) || !ReadField(&fields->y) ||
      (pieces.count == 5 && !ReadField(&fields->orientation)) || !ReadField(&fixed) ||
      (fixed != 0 && fixed != 1)) {
    return ReadError(line);
  }
  fields->fixed = fixed == 1;
  fields->node = true;
  return absl::OkStatus();
}

}  // namespace veldrana
