// Placement files: SavePlacement and RestorePlacement.
//
// A placement file is a block of "# " comment lines followed by one line per
// placed node that is not a macro pin:
//   <index> <x> <y> <orientation or -> <0|1 fixed>
// with x and y written with six significant digits. Reading accepts four
// pieces (no orientation) or five, each field one whole piece
// (engine/placement_line.h).
//
// A placement file may be a named pipe: it is read as a stream, line by
// line, until the writer closes it (engine/file_name_checks.h), within the
// file layer's bound for the whole transfer. A line is never read whole
// beyond kMaxLineLength bytes, so a stream without line feeds cannot
// exhaust memory, a restore keeps a bounded number of node lines
// (kNodeLinesPerNode), so that a stream of lines without end cannot either,
// and it reads a bounded number of bytes (kBytesPerNodeLine), so that no
// file, of whatever kind, keeps it reading for long.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "engine/file_name_checks.h"
#include "engine/node_geometry.h"
#include "engine/placement_cost.h"
#include "engine/placement_line.h"
#include "riegeli/reader.h"
#include "riegeli/writer.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace veldrana {
namespace {

// Output is handed to the writer in pieces of about this size.
constexpr size_t kChunkSize = 1 << 16;

// No valid node line comes near this length (an index, two numbers, an
// orientation name and a flag); a longer line is refused after this many
// bytes. Only a comment line may be longer (a long header): its rest is
// passed over unread.
constexpr size_t kMaxLineLength = 64 * 1024;
// How much of an over-long line its refusal quotes.
constexpr size_t kQuotedBytes = 64;

// Choice: a restore keeps at most kNodeLinesPerNode node lines for each node
// of the design, and kSpareNodeLines more, so that its memory is bounded by
// the design, not by its input: a file or a pipe that never ends (a writer
// that repeats a line for ever) is refused as soon as it passes the bound,
// before any line is applied. A file that SavePlacement wrote holds at most
// one line per node; four let a few placements be given one after another
// (the last line of a node wins), and the spare lines let a small design's
// file repeat lines. The lines kept take 24 bytes each: at most 96 bytes a
// node and 96 KiB, a small part of what each node itself takes. Comment and
// blank lines are not kept and do not count against it: their reading is
// bounded by the bytes a restore reads (below), and a pipe's by the file
// layer's bound for its whole transfer.
constexpr int64_t kNodeLinesPerNode = 4;
constexpr int64_t kSpareNodeLines = 4096;

// Choice: a restore reads at most kBytesPerNodeLine bytes for each node
// line it may keep and kSpareBytes more, comment and blank lines included,
// so that a file without end of any kind (a regular file whose comment
// line runs through a sparse hole of terabytes, a /proc file) costs a
// bounded time as well as bounded memory. A line that SavePlacement writes
// takes under 60 bytes, and its header (the header of one request, at most
// 1 MiB, as comment lines) a few MiB at most: files of any design size,
// with their comments, stay far below the bound, which on the smallest
// design is 65 MiB (a fraction of a second to read) and grows with the
// design (1 KiB a node). The reading stops at the first byte beyond it,
// having applied nothing; a file whose reading ends earlier (at its end,
// or at a line that ends its use) is restored or refused as without the
// bound, however large it is.
constexpr uint64_t kBytesPerNodeLine = 256;
constexpr uint64_t kSpareBytes = uint64_t{64} << 20;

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

}  // namespace

absl::Status PlacementCost::SavePlacement(absl::string_view filename,
                                          absl::string_view header) const {
  RETURN_IF_ERROR(CheckFileName(filename));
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
  // A device is refused without being opened (engine/file_name_checks.h).
  ASSIGN_OR_RETURN(std::unique_ptr<riegeli::Reader> source, OpenInputFile(filename));
  // Choice: the file is read whole, its node lines kept as steps, before the
  // first line is applied, so that running out of memory while reading
  // (the steps take 24 bytes a line) fails the restore with nothing
  // changed. Applying a step allocates nothing but a refusal's message.
  // The outcome is that of applying each line as it is read: the steps are
  // applied in order, a refused step ends the restore with its status, and
  // only then does a malformed line report its own. A failed read (a pipe
  // whose writer did not finish within the file layer's bound, a device's
  // error) applies no line: the file was not read whole, and the failure
  // reply then means that nothing changed.
  // Reading stops at the line that ends the file's use: a malformed line,
  // and a line whose applying is sure to be refused: one whose orientation
  // names none, and one whose index names no node or a macro pin (the
  // first step, the unfix, refuses them). A file whose node lines pass the
  // bound above fails at the first line beyond it, applying none, and so
  // does a file read past the bound of bytes, at the first byte beyond it.
  struct Step {
    int32_t index;
    // The orientation's number; kNoTurn for none ("-" or no piece),
    // kUnknownTurn for a name that names none (kept in unknown_name).
    int16_t orientation;
    bool fixed;
    double x;
    double y;
  };
  constexpr int16_t kNoTurn = -2;
  constexpr int16_t kUnknownTurn = -1;
  std::vector<Step> steps;
  const int64_t max_steps = kNodeLinesPerNode * static_cast<int64_t>(nodes_.size()) +
                            kSpareNodeLines;
  const uint64_t max_bytes = kBytesPerNodeLine * static_cast<uint64_t>(max_steps) + kSpareBytes;
  std::string unknown_name;
  absl::Status read_status;
  riegeli::LimitingReader limited(*source, max_bytes,
                                  riegeli::LimitingReader::SizeHint::kIgnored);
  riegeli::Reader* const reader = &limited;
  std::string line;
  bool cut = false;
  bool any_line = false;
  PlacementLineReader line_reader;
  PlacementLine fields;
  while (reader->ReadLine(&line, kMaxLineLength, &cut)) {
    any_line = true;
    if (cut) {
      if (IsPlacementComment(line)) {
        reader->SkipLine();
        continue;
      }
      read_status = absl::InternalError(absl::StrCat("Error reading line: ",
                                                     line.substr(0, kQuotedBytes),
                                                     "... (longer than ", kMaxLineLength,
                                                     " bytes)"));
      break;
    }
    if (absl::Status read = line_reader.Read(line, &fields); !read.ok()) {
      read_status = util::StatusBuilder(std::move(read), __FILE__, __LINE__);
      break;
    }
    if (!fields.node) continue;
    if (static_cast<int64_t>(steps.size()) == max_steps) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "Too many node lines in placement file: more than ", max_steps, " (",
          kNodeLinesPerNode, " for each of the design's ", nodes_.size(), " nodes and ",
          kSpareNodeLines, " more); no line was applied"));
    }
    // Grown by doubling up to the bound, never past it.
    if (steps.size() == steps.capacity()) {
      steps.reserve(static_cast<size_t>(
          std::min<int64_t>(max_steps, std::max<int64_t>(64, 2 * steps.capacity()))));
    }
    Step step = {fields.index, kNoTurn, fields.fixed, fields.x, fields.y};
    if (!IsValidNodeIndex(step.index) || nodes_[step.index].IsMacroPin()) {
      steps.push_back(step);
      break;
    }
    const std::string& orientation = fields.orientation;
    if (!orientation.empty() && orientation != "-") {
      const int number = OrientationNumber(orientation);
      if (number < 0) {
        step.orientation = kUnknownTurn;
        unknown_name = orientation;
        steps.push_back(step);
        break;
      }
      step.orientation = static_cast<int16_t>(number);
    }
    steps.push_back(step);
  }
  if (limited.exceeded()) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "Too many bytes in placement file: more than ", max_bytes, " (", kBytesPerNodeLine,
        " for each of the ", max_steps, " node lines a restore may keep and ", kSpareBytes,
        " more); no line was applied"));
  }
  if (!reader->ok()) return reader->status();
  // Closed before a step is applied, so that a close that fails (a network
  // file system's late error) fails the restore with nothing changed. The
  // limit has no source of its own to close.
  const bool closed = source->Close();
  if (read_status.ok() && !closed) return source->status();
  std::string restored_name(filename);

  // From the first step on the restore is not undone (a refused line's own
  // steps are).
  FinalChange final_change(*this);
  for (const Step& step : steps) {
    const int32_t index = step.index;
    // What the line may change of its node, to be put back when one of its
    // steps is refused: a refused line leaves its node as it was.
    struct Before {
      double x, y;
      bool fixed;
      NetlistNodeProto::Orientation orientation;
    };
    const bool valid_index = IsValidNodeIndex(index);
    Before before = {};
    if (valid_index) {
      const NetlistNode& node = nodes_[index];
      before = {node.x, node.y, node.fixed, node.netlist_entry->orientation()};
    }
    absl::Status applied = [&]() -> absl::Status {
      RETURN_IF_ERROR(UnfixNodeCoord(index));
      RETURN_IF_ERROR(UpdateNodeCoords(index, /*snap=*/false, step.x, step.y));
      if (step.orientation != kNoTurn) {
        RETURN_IF_ERROR(TurnMacro(index, step.orientation, unknown_name));
      }
      if (step.fixed) {
        RETURN_IF_ERROR(FixNodeCoord(index));
      }
      return absl::OkStatus();
    }();
    if (applied.ok()) continue;
    if (valid_index) {
      // The steps that ran are undone through the same operations, so that
      // the pins, the densities and the cached costs follow. The unfix step
      // ran (it refuses only a bad index or a macro pin, and then nothing
      // changed), so the node is not fixed now.
      NetlistNode& node = nodes_[index];
      if (node.netlist_entry->orientation() != before.orientation) {
        SetMacroOrientation(node, before.orientation);
      }
      if (node.x != before.x || node.y != before.y) {
        if (before.x == kUnplacedCoord) {
          CHECK_OK(UnplaceNode(index));
        } else {
          // The old location may lie outside the canvas (a netlist's own
          // locations are not checked, and the canvas may have shrunk since),
          // so the move back skips UpdateNodeCoords' boundary check.
          ChangeNode(node, ChangeReach::kPlacement,
                     [&] { SetNodeLocation(node, /*snap=*/false, before.x, before.y); });
        }
      }
      node.fixed = before.fixed;
    }
    return applied;
  }
  if (!read_status.ok()) return read_status;
  if (!any_line) {
    return absl::NotFoundError("No lines read from placement file.");
  }
  initial_placement_filename_.swap(restored_name);
  return absl::OkStatus();
}

}  // namespace veldrana
