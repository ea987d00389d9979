// libFuzzer target over the placement-line reader.
//
// Every input is one line (the bytes up to the first line feed, as the
// file's line reader hands it over). The reader's answer is checked against
// an independent reading of the same line with the C library:
//  * a failure is one of the two texts, followed by the whole line;
//  * a line read as a node has 4 or 5 blank-separated pieces, none of them
//    starting with "#"; its index piece is a whole decimal integer of the
//    same value (strtol), its x and y pieces whole numbers of the same value
//    (strtod), its fixed piece "0" or "1" in some decimal spelling, and its
//    orientation the whole fourth piece;
//  * a skipped line is blank or starts its first piece with "#".
// Only white space may follow a piece's value inside the piece.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "engine/placement_line.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& line) {
  std::fprintf(stderr, "%s\nline: \"%s\"\n", what, line.c_str());
  std::abort();
}

bool OnlySpaceFrom(const char* p) {
  for (; *p != '\0'; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// The value of a piece that the C library reads whole (white space around
// it aside), or false.
bool WholeLong(const std::string& piece, long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(piece.c_str(), &end, 10);
  return errno == 0 && end != piece.c_str() && OnlySpaceFrom(end);
}

bool WholeDouble(const std::string& piece, double* value) {
  char* end = nullptr;
  *value = std::strtod(piece.c_str(), &end);
  return end != piece.c_str() && OnlySpaceFrom(end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  absl::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string line(input.substr(0, input.find('\n')));

  static veldrana::PlacementLineReader* const reader = new veldrana::PlacementLineReader;
  veldrana::PlacementLine fields;
  const absl::Status read = reader->Read(line, &fields);

  std::vector<std::string> pieces =
      absl::StrSplit(line, ' ', absl::SkipWhitespace());
  const bool comment = !pieces.empty() && absl::StartsWith(pieces[0], "#");
  if (line.find('\0') != std::string::npos) {
    // The C library stops at a NUL; only the outcome's form is checked.
    if (!read.ok() && !absl::StrContains(read.message(), line)) Die("message without line", line);
    return 0;
  }

  if (!read.ok()) {
    if (read.message() != "Unexpected number of tokens at line: " + line &&
        read.message() != "Error reading line: " + line) {
      Die("unexpected failure text", std::string(read.message()));
    }
    if (absl::StartsWith(read.message(), "Unexpected") &&
        (pieces.size() == 4 || pieces.size() == 5 || pieces.empty() || comment)) {
      Die("count refused for a good count", line);
    }
    return 0;
  }
  if (!fields.node) {
    if (!pieces.empty() && !comment) Die("a node line skipped", line);
    return 0;
  }
  if (comment || (pieces.size() != 4 && pieces.size() != 5)) Die("read with a bad count", line);

  long index = 0;
  if (!WholeLong(pieces[0], &index) || index != fields.index) {
    Die("index not its whole piece", line);
  }
  double x = 0, y = 0;
  if (!WholeDouble(pieces[1], &x) || !WholeDouble(pieces[2], &y)) {
    Die("coordinate not its whole piece", line);
  }
  if (!(x == fields.x || (std::isnan(x) && std::isnan(fields.x))) ||
      !(y == fields.y || (std::isnan(y) && std::isnan(fields.y)))) {
    Die("coordinate read differently", line);
  }
  long fixed = -1;
  if (!WholeLong(pieces.back(), &fixed) || (fixed != 0 && fixed != 1) ||
      (fixed == 1) != fields.fixed) {
    Die("fixed flag not 0 or 1", line);
  }
  if (pieces.size() == 5) {
    if (fields.orientation.empty() ||
        absl::StripAsciiWhitespace(pieces[3]) != fields.orientation) {
      Die("orientation not its whole piece", line);
    }
  } else if (!fields.orientation.empty()) {
    Die("orientation without its piece", line);
  }
  return 0;
}
