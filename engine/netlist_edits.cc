// Netlist edits after loading: net disconnection, blockages and squaring of
// soft macros.

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "engine/net_index.h"
#include "engine/placement_cost.h"
#include "util/task/status_builder.h"

namespace veldrana {
namespace {

// Removes one occurrence of `driver` from the entry's input_indices: the
// first match is overwritten with the last entry, which is then dropped
// (order is not kept). Returns false, changing nothing, when the list does
// not hold `driver`.
bool RemoveInput(NetlistNodeProto& entry, int32_t driver) {
  google::protobuf::RepeatedField<int32_t>& inputs = *entry.mutable_input_indices();
  const int size = inputs.size();
  for (int i = 0; i < size; ++i) {
    if (inputs.Get(i) != driver) continue;
    if (i != size - 1) inputs.Set(i, inputs.Get(size - 1));
    inputs.RemoveLast();
    return true;
  }
  return false;
}

}  // namespace

absl::Status PlacementCost::DisconnectNets(absl::Span<const int32_t> drivers) {
  absl::Status result;
  bool disconnected_any = false;
  for (const int32_t index : drivers) {
    if (absl::Status valid = CheckNodeIndex(index); !valid.ok()) {
      result = util::StatusBuilder(std::move(valid), __FILE__, __LINE__);
      break;
    }
    NetlistNode& node = nodes_[index];
    // A macro's fan-out list also holds its own pins, whose inputs do not
    // list the macro: those stay (they carry the pins with the macro).
    FanOutList kept;
    for (const int32_t sink : node.fan_outs) {
      if (RemoveInput(*nodes_[sink].netlist_entry, index)) {
        disconnected_any = true;
      } else if (node.IsMacro()) {
        kept.push_back(sink);
      }
    }
    if (kept.empty()) {
      FanOutList().swap(node.fan_outs);
    } else {
      node.fan_outs = std::move(kept);
    }
  }
  // Disconnected nets leave the cached wirelength and routing maps, also
  // when a later index of the list was refused.
  if (disconnected_any && use_incremental_cost_) {
    cached_wirelength_ = NetsWirelength({});
    congestion_grid_.RecomputeCongestion();
  }
  if (!result.ok()) return result;
  net_index_ = BuildNetIndex(nodes_);
  congestion_grid_.MarkCongestionStale();
  return absl::OkStatus();
}

void PlacementCost::CreateBlockage(double minx, double miny, double maxx, double maxy,
                                   double blockage_rate) {
  Blockage* blockage = netlist_.add_blockages();
  blockage->set_minx(minx);
  blockage->set_miny(miny);
  blockage->set_maxx(maxx);
  blockage->set_maxy(maxy);
  blockage->set_blockage_rate(blockage_rate);
  blockages_.push_back({minx, miny, maxx, maxy, blockage_rate});
  // Both grids take the new blockage into account.
  RebuildGrids();
}

void PlacementCost::MakeSoftMacrosSquare() {
  for (const int32_t index : netlist_.macro_indices()) {
    if (!IsValidNodeIndex(index)) continue;
    NetlistNode& node = nodes_[index];
    NetlistNodeProto& entry = *node.netlist_entry;
    if (!entry.soft_macro() || !entry.has_dimension()) continue;
    const double width = entry.dimension().width();
    const double height = entry.dimension().height();
    if (width == height) continue;  // NaN sizes are never equal.
    const double side = std::sqrt(width * height);
    // The density map holds the old footprint of a placed macro: the new
    // one replaces it, so that a later move takes out what was put in.
    ChangeNode(node, ChangeReach::kFootprint, [&] {
      entry.mutable_dimension()->set_width(side);
      entry.mutable_dimension()->set_height(side);
    });
  }
}

}  // namespace veldrana
