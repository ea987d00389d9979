#include "engine/pnr_export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/substitute.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "engine/file_name_checks.h"
#include "engine/netlist_node.h"
#include "engine/node_geometry.h"
#include "engine/placement_cost.h"
#include "engine/protobuf/meta_netlist.pb.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "engine/utils/strong_hash_table.h"
#include "file/base/file.h"
#include "riegeli/reader.h"
#include "riegeli/writer.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace veldrana {
namespace {

// Projects whose scripts use the short placement syntax of dialect 1.
constexpr absl::string_view kShortSyntaxProjects[] = {
    "brunelkor", "tessaquin", "tessaquin_chiplet", "morvantik",
    "parvolt",   "qex",       "velko",             "tulmo",
};

// The two line templates of a dialect ($0 = x, $1 = y, $2 = name,
// $3 = orientation name; "$$" is a literal "$").
struct LineTemplates {
  absl::string_view cell;
  absl::string_view macro;
};

// Picks the templates for `tool`; false when the tool has no dialect.
bool PickTemplates(EdaTool tool, absl::string_view project_name,
                   LineTemplates* templates) {
  switch (tool) {
    case kEdaToolDct:
      templates->cell = "set_cell_location -coordinates {$0 $1} $2\n";
      templates->macro =
          "set_cell_location -coordinates {$0 $1} -fixed -orientation $3 $2\n";
      return true;
    case kEdaToolInnovus: {
      bool short_syntax = false;
      for (absl::string_view project : kShortSyntaxProjects) {
        if (project == project_name) short_syntax = true;
      }
      if (short_syntax) {
        templates->cell = "place_inst $2 $0 $1\n";
        templates->macro = "place_inst $2 $0 $1 $3 -fixed\n";
      } else {
        templates->cell = "placeInstance $2 $0 $1\n";
        templates->macro = "placeInstance $2 $0 $1 $3 -fixed\n";
      }
      return true;
    }
    case kEdaToolIcc2:
      templates->cell =
          "set cellInst [get_cells { $2 }]\n"
          "set_attribute -quiet -objects $$cellInst -name origin -value { $0 $1 }\n"
          "set_attribute -quiet -objects $$cellInst -name status -value placed\n";
      templates->macro =
          "set cellInst [get_cells { $2 }]\n"
          "set_attribute -quiet -objects $$cellInst -name orientation -value $3\n"
          "set_attribute -quiet -objects $$cellInst -name origin -value { $0 $1 }\n"
          "set_attribute -quiet -objects $$cellInst -name status -value fixed\n";
      return true;
    default:
      return false;
  }
}

// A partition line is a group number; reading stops at a line longer than
// this, as at a read error, so that a stream without line feeds cannot
// exhaust memory.
constexpr size_t kMaxPartitionLineLength = 64 * 1024;

// Group name -> standard-cell names of the unclustered netlist, in
// partition-file order. A strong table (engine/utils/strong_hash_table.h):
// an export that runs out of memory while it reads the groups destroys it.
using GroupMap = StrongHashMap<std::string, std::vector<std::string>>;

struct Grouping {
  bool on = false;
  GroupMap groups;
  // STDCELL nodes of the unclustered netlist, placed or not.
  int64_t unclustered_cells = 0;
};

// Loads the unclustered netlist into a temporary cost object and reads the
// partition file. Returns the load status on failure, or the refusal of a
// partition file that turns out, once opened, to be a device. An
// unreadable partition file is not an error: it simply yields fewer (or
// no) groups.
absl::Status LoadGrouping(absl::string_view unclustered_netlist,
                          absl::string_view partition_file, Grouping* grouping) {
  absl::StatusOr<std::unique_ptr<PlacementCost>> unclustered =
      PlacementCost::Create(unclustered_netlist, PlacementCostConfigProto());
  if (!unclustered.ok()) {
    return util::StatusBuilder(std::move(unclustered).status(), __FILE__, __LINE__);
  }
  const std::vector<NetlistNode>& nodes = (*unclustered)->nodes();
  const MetaNetlistProto& netlist = (*unclustered)->netlist();
  const int64_t num_nodes = static_cast<int64_t>(nodes.size());

  // The partition file is always a local file: read it through the file
  // layer directly, never through the object-store dispatch. It is opened
  // once the netlist has loaded, so that a pipe's bound for its whole
  // transfer starts when it is read; what it is, is asked of the file
  // opened.
  ASSIGN_OR_RETURN(std::unique_ptr<riegeli::Reader> reader, OpenLocalInputFile(partition_file));
  std::string line;
  bool cut = false;
  std::string group_name;
  for (int64_t i = 0;
       i < num_nodes && reader->ReadLine(&line, kMaxPartitionLineLength, &cut) && !cut;
       ++i) {
    if (!nodes[i].IsStdCell()) continue;
    group_name.assign("Grp_");
    group_name.append(line);
    StrongTryEmplace(grouping->groups, group_name).first->second.push_back(
        netlist.id_name_lookup(i));
  }
  reader->Close();  // Read and close failures only shorten the group map.

  for (const NetlistNode& node : nodes) {
    if (node.IsStdCell()) ++grouping->unclustered_cells;
  }
  grouping->on = true;
  return absl::OkStatus();
}

// Runs over the nodes of `cost` in index order and, when `writer` is not
// null, writes their lines to it. Returns the first group or orientation
// error; the lines written so far stay in the writer. Adds the number of
// cells written inside group blocks to `*written_cells`.
absl::Status EmitScript(const PlacementCost& cost, EdaTool tool,
                        const LineTemplates& templates,
                        const Grouping& grouping, riegeli::Writer* writer,
                        int64_t* written_cells) {
  const std::vector<NetlistNode>& nodes = cost.nodes();
  const MetaNetlistProto& netlist = cost.netlist();
  std::string text;  // The lines of one node; reused, so it rarely allocates.
  for (const NetlistNode& node : nodes) {
    if (node.IsMacroPin() || !node.IsPlaced()) continue;
    const std::string& name = netlist.id_name_lookup(node.id);
    text.clear();
    if (node.IsStdCell()) {
      if (writer == nullptr) continue;
      absl::SubstituteAndAppend(&text, templates.cell, node.x, node.y, name);
    } else if (node.IsSoftMacro()) {
      if (!grouping.on) continue;
      auto group = grouping.groups.find(name);
      if (group == grouping.groups.end()) {
        LOG(ERROR) << "Problem with group: " << base_logging::LogEscaped(name);
        return absl::InternalError("Did not find group information from metis file.");
      }
      *written_cells += static_cast<int64_t>(group->second.size());
      if (writer == nullptr) continue;
      absl::StrAppend(&text, "# Start of group: ", name, "\n");
      for (const std::string& cell : group->second) {
        absl::SubstituteAndAppend(&text, templates.cell, node.x, node.y, cell);
        if (text.size() >= (1 << 16)) {
          writer->Write(text);
          text.clear();
        }
      }
      absl::StrAppend(&text, "# End of group: ", name, "\n");
    } else if (node.IsMacro()) {
      const NetlistNodeProto& entry = *node.netlist_entry;
      const double width = entry.has_dimension() ? entry.dimension().width() : 0.0;
      const double height = entry.has_dimension() ? entry.dimension().height() : 0.0;
      const int orientation = entry.orientation();
      // The outline turns with the orientation.
      const bool turned = IsTurned(orientation);
      double dx = -0.5 * (turned ? height : width);
      double dy = -0.5 * (turned ? width : height);
      // The DCT dialect writes the enum name, the others their own name.
      const absl::string_view orientation_name =
          tool == kEdaToolDct ? OrientationName(orientation) : OrientationPnrName(orientation);
      if (tool != kEdaToolDct && orientation_name.empty()) {
        return absl::InternalError("Unexpected orientation string!");
      }
      if (writer == nullptr) continue;
      if (tool == kEdaToolIcc2) {
        absl::SubstituteAndAppend(
            &text,
            "# bounding box: ll ($0, $1), lr ($2, $3), ul ($4, $5), ur ($6, $7)\n",
            node.x + dx, node.y + dy, node.x - dx, node.y + dy, node.x + dx,
            node.y - dy, node.x - dx, node.y - dy);
        // The origin is the corner that the orientation brings to the lower
        // left of the unturned cell.
        switch (orientation) {
          case NetlistNodeProto::FN:
          case NetlistNodeProto::W:
            dx = -dx;
            break;
          case NetlistNodeProto::S:
          case NetlistNodeProto::FE:
            dx = -dx;
            dy = -dy;
            break;
          case NetlistNodeProto::FS:
          case NetlistNodeProto::E:
            dy = -dy;
            break;
          default:  // N and FW keep the lower-left corner.
            break;
        }
      }
      absl::SubstituteAndAppend(&text, templates.macro, node.x + dx, node.y + dy,
                                name, orientation_name);
    } else {
      continue;  // Ports and nodes of no type write nothing.
    }
    writer->Write(text);
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status WritePnrScript(const PlacementCost& cost, absl::string_view filename,
                            absl::string_view unclustered_netlist,
                            absl::string_view partition_file, EdaTool tool,
                            absl::string_view project_name) {
  LineTemplates templates;
  if (!PickTemplates(tool, project_name, &templates)) {
    return absl::InternalError("Unsupported tool");
  }
  // Every name is checked before any file is read or written.
  RETURN_IF_ERROR(CheckFileName(filename));
  RETURN_IF_ERROR(CheckFileName(unclustered_netlist));
  RETURN_IF_ERROR(CheckFileName(partition_file));

  Grouping grouping;
  if (!unclustered_netlist.empty() && !partition_file.empty()) {
    absl::Status loaded = LoadGrouping(unclustered_netlist, partition_file, &grouping);
    if (!loaded.ok()) return util::StatusBuilder(std::move(loaded), __FILE__, __LINE__);
  }

  // A dry run finds the group, orientation and mismatch errors before the
  // output is opened, so a failed export never leaves a truncated script
  // behind (nor uploads one to the object store).
  int64_t written_cells = 0;
  absl::Status checked = EmitScript(cost, tool, templates, grouping,
                                    /*writer=*/nullptr, &written_cells);
  if (!checked.ok()) return checked;
  if (written_cells != grouping.unclustered_cells) {
    return absl::InternalError(
        "Groups/Netlist mismatch: Groups do not cover all std cells from the "
        "original netlist");
  }

  std::unique_ptr<riegeli::Writer> writer = riegeli::OpenWriter(filename);
  written_cells = 0;
  absl::Status emitted = EmitScript(cost, tool, templates, grouping,
                                    writer.get(), &written_cells);
  if (!emitted.ok()) {
    // Not reached: the dry run above saw the same nodes. Should it happen,
    // the partial script is dropped and the file keeps what it held.
    writer->Cancel(emitted);
    writer->Close();
    return emitted;
  }
  if (!writer->Close()) return writer->status();
  return absl::OkStatus();
}

absl::Status PlacementCost::SavePlacementPnr(absl::string_view filename,
                                             absl::string_view unclustered_netlist,
                                             absl::string_view partition_file,
                                             EdaTool tool,
                                             absl::string_view project_name) const {
  return WritePnrScript(*this, filename, unclustered_netlist, partition_file, tool,
                        project_name);
}

}  // namespace veldrana
