// Placement files: SavePlacement and RestorePlacement.
//
// A placement file is a block of "# " comment lines followed by one line per
// placed node that is not a macro pin:
//   <index> <x> <y> <orientation or -> <0|1 fixed>
// with x and y written with six significant digits. Reading accepts four
// pieces (no orientation) or five; pieces are split at spaces only.

#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "engine/placement_cost.h"
#include "google/protobuf/descriptor.h"
#include "riegeli/reader.h"
#include "riegeli/writer.h"
#include "util/task/status_macros.h"

namespace veldrana {
namespace {

// Output is handed to the writer in pieces of about this size.
constexpr size_t kChunkSize = 1 << 16;

// Appends `value` with six significant digits: fixed notation from 0.0001 up
// to below 999999.5, exponent notation otherwise, trailing zeros and a
// trailing point dropped; "inf", "-inf" and "nan" for those values (the
// output of printf's "%g").
void AppendSixDigits(double value, std::string* out) {
  if (std::isnan(value)) {
    out->append("nan");
    return;
  }
  absl::StrAppend(out, value);
}

// The first declared name of an orientation value; "" outside the enum.
absl::string_view OrientationName(int value) {
  const google::protobuf::EnumValueDescriptor* descriptor =
      NetlistNodeProto::Orientation_descriptor()->FindValueByNumber(value);
  if (descriptor == nullptr) return absl::string_view();
  return descriptor->name();
}

}  // namespace

absl::Status PlacementCost::SavePlacement(absl::string_view filename,
                                          absl::string_view header) const {
  std::unique_ptr<riegeli::Writer> writer = riegeli::OpenWriter(filename);
  std::string chunk;
  chunk.reserve(kChunkSize + 256);
  for (absl::string_view piece : absl::StrSplit(header, '\n')) {
    chunk.append("# ");
    chunk.append(piece.data(), piece.size());
    chunk.push_back('\n');
  }
  for (const NetlistNode& node : nodes_) {
    if (!node.IsPlaced() || node.IsMacroPin()) continue;
    absl::StrAppend(&chunk, node.id, " ");
    AppendSixDigits(node.x, &chunk);
    chunk.push_back(' ');
    AppendSixDigits(node.y, &chunk);
    chunk.push_back(' ');
    if (node.IsMacro()) {
      const absl::string_view name = OrientationName(node.netlist_entry->orientation());
      chunk.append(name.data(), name.size());
    } else {
      chunk.push_back('-');
    }
    chunk.append(node.fixed ? " 1\n" : " 0\n");
    if (chunk.size() >= kChunkSize) {
      // A failed writer drops the rest; Close reports the failure.
      if (!writer->Write(chunk)) break;
      chunk.clear();
    }
  }
  if (!chunk.empty()) writer->Write(chunk);
  if (!writer->Close()) return writer->status();
  return absl::OkStatus();
}

absl::Status PlacementCost::RestorePlacement(absl::string_view filename) {
  std::unique_ptr<riegeli::Reader> reader = riegeli::OpenReader(filename);
  std::string line;
  bool any_line = false;
  // One stream, reset for every line, reads the fields the way a
  // white-space-separated number reader does.
  std::istringstream fields;
  while (reader->ReadLine(&line)) {
    any_line = true;
    size_t num_pieces = 0;
    bool comment = false;
    for (absl::string_view piece : absl::StrSplit(line, ' ', absl::SkipWhitespace())) {
      if (num_pieces == 0 && absl::StartsWith(piece, "#")) comment = true;
      ++num_pieces;
    }
    if (num_pieces == 0 || comment) continue;
    if (num_pieces != 4 && num_pieces != 5) {
      return absl::InternalError(absl::StrCat("Unexpected number of tokens at line: ", line));
    }

    fields.clear();
    fields.str(line);
    int32_t index = 0;
    double x = 0;
    double y = 0;
    std::string orientation;
    int fixed = 0;
    fields >> index >> x >> y;
    if (num_pieces == 5) fields >> orientation;
    fields >> fixed;
    if (fields.fail() || (fixed != 0 && fixed != 1)) {
      return absl::InternalError(absl::StrCat("Error reading line: ", line));
    }

    RETURN_IF_ERROR(UnfixNodeCoord(index));
    RETURN_IF_ERROR(UpdateNodeCoords(index, /*snap=*/false, x, y));
    if (!orientation.empty() && orientation != "-") {
      RETURN_IF_ERROR(UpdateMacroOrientation(index, orientation));
    }
    if (fixed == 1) {
      RETURN_IF_ERROR(FixNodeCoord(index));
    }
  }
  if (!reader->ok()) return reader->status();
  if (!reader->Close()) return reader->status();
  if (!any_line) {
    return absl::NotFoundError("No lines read from placement file.");
  }
  initial_placement_filename_.assign(filename.data(), filename.size());
  return absl::OkStatus();
}

}  // namespace veldrana
