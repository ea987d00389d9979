// The reading of one placement-file line, as RestorePlacement applies it.
//
// A line is split at space characters, pieces that are empty or made only of
// white space being dropped:
//
//   no piece                    a blank line, skipped
//   first piece begins with "#" a comment, skipped
//   4 pieces                    <index> <x> <y> <fixed>
//   5 pieces                    <index> <x> <y> <orientation or -> <fixed>
//
// Every field is one whole piece of its kind: the index a 32-bit integer,
// x and y numbers in the forms a white-space-separated number reader takes
// (decimal or exponent form), the fixed flag the integer 0 or 1. White space
// other than blanks may only surround a piece (the "\r" of a CRLF line): a
// piece such as "10.9" is not an index, and "1.9" is not a fixed flag, where
// reading the line as one stream would have taken "10" and "1" and handed the
// rest to the next field.
//
//   PlacementLineReader reader;
//   PlacementLine fields;
//   absl::Status read = reader.Read("3 12.5 40 N 1", &fields);
//   // read.ok(), fields.node: index 3, x 12.5, y 40, orientation "N", fixed
//
// Thread-safety: a PlacementLineReader is used by one thread at a time; it
// keeps one conversion stream and one line buffer, so that reading a line
// allocates nothing once they have grown to the longest line.
#ifndef ENGINE_PLACEMENT_LINE_H_
#define ENGINE_PLACEMENT_LINE_H_

#include <cstdint>
#include <sstream>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace veldrana {

// The fields of one line.
struct PlacementLine {
  // False for a blank or comment line, whose other fields are unset.
  bool node = false;
  int32_t index = 0;
  double x = 0;
  double y = 0;
  // The orientation piece of a five-piece line ("-" for none); empty for
  // four pieces.
  std::string orientation;
  bool fixed = false;
};

// True when the first piece of `line` begins with "#". A comment line may be
// longer than the reader keeps of a line; this tells from its kept start.
bool IsPlacementComment(absl::string_view line);

class PlacementLineReader {
 public:
  PlacementLineReader();

  // Reads `line` into `*fields`. Returns INTERNAL "Unexpected number of
  // tokens at line: " + line for a piece count other than 0, 4 or 5 (comments
  // aside), and INTERNAL "Error reading line: " + line when a field is not a
  // whole piece of its kind or the fixed flag is not 0 or 1. Running out of
  // memory throws std::bad_alloc (it is never taken for a malformed line).
  // `*fields` is unspecified after a failure.
  absl::Status Read(absl::string_view line, PlacementLine* fields);

 private:
  // Reads the next field from the line's stream with the stream's own
  // conversion; false when the conversion fails or the field is only the
  // start of its piece.
  template <typename T>
  bool ReadField(T* value);

  // Throws what an extraction throws (exceptions() holds badbit): a stream
  // that keeps it as a failed extraction would report a line that could not
  // be read for want of memory as malformed.
  std::istringstream stream_;
  std::string line_;
};

}  // namespace veldrana

#endif  // ENGINE_PLACEMENT_LINE_H_
