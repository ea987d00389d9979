#include "engine/placement_line.h"

#include <array>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace veldrana {
namespace {

// A node line has at most five pieces; a sixth is only counted.
constexpr size_t kMaxPieces = 5;

struct Pieces {
  std::array<absl::string_view, kMaxPieces> text;
  size_t count = 0;
  bool comment = false;
};

Pieces SplitPieces(absl::string_view line) {
  Pieces pieces;
  for (absl::string_view piece : absl::StrSplit(line, ' ', absl::SkipWhitespace())) {
    if (pieces.count == 0 && absl::StartsWith(piece, "#")) pieces.comment = true;
    if (pieces.count < kMaxPieces) pieces.text[pieces.count] = piece;
    ++pieces.count;
  }
  return pieces;
}

absl::Status ReadError(absl::string_view line) {
  return absl::InternalError(absl::StrCat("Error reading line: ", line));
}

}  // namespace

bool IsPlacementComment(absl::string_view line) { return SplitPieces(line).comment; }

template <typename T>
bool PlacementLineReader::ReadPiece(absl::string_view piece, T* value) {
  piece_.assign(piece.data(), piece.size());
  stream_.clear();
  stream_.str(piece_);
  stream_ >> *value;
  if (stream_.fail()) return false;
  if (stream_.eof()) return true;
  stream_ >> std::ws;
  return stream_.eof();
}

absl::Status PlacementLineReader::Read(absl::string_view line, PlacementLine* fields) {
  const Pieces pieces = SplitPieces(line);
  fields->node = false;
  if (pieces.count == 0 || pieces.comment) return absl::OkStatus();
  if (pieces.count != 4 && pieces.count != 5) {
    return absl::InternalError(absl::StrCat("Unexpected number of tokens at line: ", line));
  }
  const bool with_orientation = pieces.count == 5;
  int fixed = 0;
  if (!ReadPiece(pieces.text[0], &fields->index) || !ReadPiece(pieces.text[1], &fields->x) ||
      !ReadPiece(pieces.text[2], &fields->y) ||
      !ReadPiece(pieces.text[with_orientation ? 4 : 3], &fixed) || (fixed != 0 && fixed != 1)) {
    return ReadError(line);
  }
  fields->orientation.clear();
  if (with_orientation && !ReadPiece(pieces.text[3], &fields->orientation)) {
    return ReadError(line);
  }
  fields->fixed = fixed == 1;
  fields->node = true;
  return absl::OkStatus();
}

}  // namespace veldrana
