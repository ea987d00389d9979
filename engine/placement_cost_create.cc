// PlacementCost: creation from netlist files and from a merged graph.
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/types/optional.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "engine/file_name_checks.h"
#include "engine/netlist_builder.h"
#include "engine/placement_cost.h"
#include "file/base/path.h"
#include "google/protobuf/arena.h"
#include "riegeli/reader.h"
#include "riegeli/text_parse.h"
#include "util/task/status_builder.h"

namespace veldrana {
namespace {

// Share of the canvas that the macros and standard cells fill.
constexpr double kCanvasFill = 0.6;
constexpr double kDefaultSoftMacroBloatingRatio = 2.0;
constexpr double kUnbloatedRatio = 1.0;

// The payload of a failed Create that names the netlist file it could not
// read (NameUnreadNetlistFile).
constexpr absl::string_view kUnreadNetlistFileUrl = "quorix.engine/unread_netlist_file";

// How the readers of a netlist file name it in the failures Create hands
// on: the name between `before` and `after`, at the start of the message,
// and with `whole` the message ends there. A name that merely occurs in a
// message ("dir" in "Is a directory", "1" in a parse error's "1:5") does not
// name the file.
struct NamingForm {
  absl::string_view before;
  absl::string_view after;
  bool whole;
};
constexpr NamingForm kNamingForms[] = {
    // The file layer's open and read (file/localfile/), by canonical name.
    {"open failed for ", ": ", false},
    {"Failed to read chunk from ", ": ", false},
    // The device refusal (engine/file_name_checks.h), by the name as given,
    // and the object store's client (cloud_storage/client.cc).
    {"Cannot read ", ": ", false},
    {"Not an object name (expected kl://bucket/object): ", "", true},
    {"Object name has no bucket: ", "", true},
    {"Object name has no object: ", "", true},
};

// Whether `message` names the file `name` in one of the forms above.
bool NamesFile(absl::string_view message, absl::string_view name) {
  for (const NamingForm& form : kNamingForms) {
    absl::string_view rest = message;
    if (!absl::ConsumePrefix(&rest, form.before) || !absl::ConsumePrefix(&rest, name) ||
        !absl::ConsumePrefix(&rest, form.after)) {
      continue;
    }
    if (!form.whole || rest.empty()) return true;
  }
  return false;
}

// Reads one netlist file and merges its graph into `graph`.
absl::Status ReadNetlistFile(absl::string_view name, corvane::MetaGraphDef* graph) {
  LOG(INFO) << "Reading text file: " << base_logging::LogEscaped(name);
  // A device is refused without being opened (engine/file_name_checks.h).
  absl::StatusOr<std::unique_ptr<riegeli::Reader>> opened = OpenInputFile(name);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<riegeli::Reader> reader = *std::move(opened);
  if (!reader->ok()) return reader->status();
  riegeli::TextParseOptions options;
  // Netlists written by other tools may carry fields and value cases this
  // schema does not declare; they count as absent.
  options.allow_unknown_fields = true;
  absl::Status status = riegeli::ParseTextMessage(*reader, graph->mutable_graph_def(), options);
  if (!status.ok()) return status;
  if (!reader->VerifyEnd() || !reader->Close()) return reader->status();
  return absl::OkStatus();
}

// A failed step of the creation: the condition that did not hold and why.
absl::Status CreationStepFailed(const absl::Status& status, absl::string_view condition) {
  return absl::Status(status.code(),
                      absl::StrCat("Check failed: ", condition, " (", status.message(), ")"));
}

// The first "__metadata__" node of the graph, or null.
const corvane::NodeDef* FindMetadataNode(const corvane::MetaGraphDef& graph) {
  for (const corvane::NodeDef& node : graph.graph_def().node()) {
    if (node.name() == kMetadataNodeName) return &node;
  }
  return nullptr;
}

}  // namespace

absl::StatusOr<std::unique_ptr<PlacementCost>> PlacementCost::Create(
    absl::string_view files, const PlacementCostConfigProto& config) {
  std::vector<absl::string_view> names;
  for (absl::string_view piece : absl::StrSplit(files, ',')) {
    if (absl::StripAsciiWhitespace(piece).empty()) continue;
    names.push_back(piece);
  }
  if (names.empty()) return absl::NotFoundError("Empty filename");
  // Every name is checked before the first file is read.
  for (absl::string_view name : names) {
    absl::Status status = CheckFileName(name);
    if (!status.ok()) return util::StatusBuilder(std::move(status), __FILE__, __LINE__);
  }

  // The graph is parsed onto an arena: its attribute maps are built from
  // the parsed entries the first time they are read, and a protobuf map that
  // runs out of memory while it grows can only be destroyed cleanly on an
  // arena (see ArenaNetlist in engine/netlist_builder.h).
  google::protobuf::Arena arena;
  corvane::MetaGraphDef& graph =
      *google::protobuf::Arena::CreateMessage<corvane::MetaGraphDef>(&arena);
  for (absl::string_view name : names) {
    absl::Status status = ReadNetlistFile(name, &graph);
    if (!status.ok()) {
      status.SetPayload(kUnreadNetlistFileUrl, absl::Cord(name));
      return util::StatusBuilder(std::move(status), __FILE__, __LINE__);
    }
  }
  LOG(INFO) << "Done reading input file(s).";
  return CreateFromGraph(graph, files, config);
}

absl::Status PlacementCost::NameUnreadNetlistFile(absl::Status status) {
  const absl::optional<absl::Cord> payload = status.GetPayload(kUnreadNetlistFileUrl);
  if (!payload.has_value()) return status;
  status.ErasePayload(kUnreadNetlistFileUrl);
  const std::string name(*payload);
  // The file layer names a file by its canonical name ("a//./b" is "a/b").
  if (NamesFile(status.message(), name) ||
      NamesFile(status.message(), file::CanonicalName(name))) {
    return status;
  }
  absl::Status named(status.code(), absl::StrCat(name, ": ", status.message()));
  status.ForEachPayload(
      [&named](absl::string_view url, const absl::Cord& value) { named.SetPayload(url, value); });
  return named;
}

absl::StatusOr<std::unique_ptr<PlacementCost>> PlacementCost::CreateFromGraph(
    const corvane::MetaGraphDef& graph, absl::string_view files,
    const PlacementCostConfigProto& config) {
  std::vector<NetlistNode> nodes;
  ArenaNetlist netlist;
  netlist->set_source_filenames(std::string(files));
  absl::Status built = BuildMetaNetlist(graph, &nodes, netlist.get());
  if (!built.ok()) return util::StatusBuilder(std::move(built), __FILE__, __LINE__);
  if (config.has_macro_bloat()) netlist->mutable_macro_bloat()->MergeFrom(config.macro_bloat());

  auto cost = std::make_unique<PlacementCost>(std::move(nodes), std::move(netlist), config);

  // A square canvas that the macros and standard cells fill to 60 %.
  double one_side = std::sqrt(cost->GetArea() / kCanvasFill);
  if (!(one_side >= kMinCanvasSide)) one_side = kMinCanvasSide;
  absl::Status status = cost->SetCanvasSize(one_side, one_side);
  if (!status.ok()) {
    return CreationStepFailed(status, "plc_cost_ptr->SetCanvasSize(one_side, one_side) is OK");
  }
  status = cost->SetPlacementGrid(kDefaultNumColsRows, kDefaultNumColsRows);
  if (!status.ok()) {
    return CreationStepFailed(
        status,
        "plc_cost_ptr->SetPlacementGrid(kDefaultNumColsRows, kDefaultNumColsRows) is OK");
  }
  status = cost->SetCongestionGrid(kDefaultNumColsRows, kDefaultNumColsRows);
  if (!status.ok()) {
    return CreationStepFailed(
        status,
        "plc_cost_ptr->SetCongestionGrid(kDefaultNumColsRows, kDefaultNumColsRows) is OK");
  }

  // Undo the in-place bloating that the metadata reports.
  double ratio = kDefaultSoftMacroBloatingRatio;
  bool resized = false;
  if (const corvane::NodeDef* metadata = FindMetadataNode(graph)) {
    auto resized_attr = metadata->attr().find("hard_macros_resized_using_spacing_constraints");
    if (resized_attr != metadata->attr().end() &&
        resized_attr->second.value_case() == corvane::AttrValue::kPlaceholder) {
      const double w = cost->netlist().macro_bloat().width();
      const double h = cost->netlist().macro_bloat().height();
      LOG(INFO) << "This netlist was bloated in-place. Bloating is now "
                << "with the assumption that the netlist was not bloated "
                << "in-place. For backware-compatibility, we unbloat the "
                << "netlist by " << -w << " in width and " << -h << " in height.";
      cost->ResizeHardMacros(-w, -h);
      resized = true;
    }
    auto ratio_attr = metadata->attr().find("soft_macro_area_bloating_ratio");
    if (ratio_attr != metadata->attr().end() &&
        ratio_attr->second.value_case() == corvane::AttrValue::kF) {
      ratio = static_cast<double>(ratio_attr->second.f());
      if (!(ratio > 0)) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Check failed: soft_macro_bloating_ratio_from_netlist > 0. (", ratio,
            " vs. 0) Zero soft_macro_area_bloating_ratio in the netlist metadata."));
      }
    }
  }
  if (!resized) LOG(INFO) << "This netlist was not bloated in-place. Proceed.";

  bool scaled = false;
  if (ratio == kUnbloatedRatio) {
    LOG(INFO) << "Soft macros in this netlist were not bloated in-place. "
              << "Proceed.";
  } else if (config.unbloat_soft_macros()) {
    cost->ScaleSoftMacroHeights(1.0 / ratio);
    scaled = true;
    LOG(INFO) << "Soft macros in this netlist were bloated by " << ratio
              << " in-place. Unbloating them... Done.";
  } else {
    LOG(INFO) << "Soft macros in this netlist were bloated by " << ratio << " in-place.";
  }
  // The grids were filled with the bloated sizes; refill them with the
  // sizes the macros have now, so that later moves take out exactly what is
  // there. The canvas and the grid counts stay as set above.
  if (resized || scaled) cost->RebuildGrids();
  return cost;
}

}  // namespace veldrana
