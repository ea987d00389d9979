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
  // The drivers before the first bad index are cut.
  size_t reached = 0;
  while (reached < drivers.size() && IsValidNodeIndex(drivers[reached])) ++reached;
  const absl::Span<const int32_t> cut = drivers.first(reached);
  // The refusal of the bad index is made before anything is cut: its
  // message allocates, and a failure after the cut must not say that
  // nothing changed.
  absl::Status refused = absl::OkStatus();
  if (reached < drivers.size()) {
    refused = util::StatusBuilder(CheckNodeIndex(drivers[reached]), __FILE__, __LINE__);
  }

  // What the cut changes, copied first, so that running out of memory later
  // puts every net back: the drivers' fan-out lists and their sinks' input
  // lists (a driver or sink listed twice is copied twice, both copies of its
  // state before the cut). Putting them back allocates nothing: a copy of a
  // fan-out list moves back, and an input list only loses entries in the
  // cut, so its old entries fit its room.
  struct SavedInputs {
    NetlistNodeProto* entry;
    std::vector<int32_t> inputs;
  };
  std::vector<std::pair<int32_t, FanOutList>> saved_fan_outs;
  std::vector<SavedInputs> saved_inputs;
  saved_fan_outs.reserve(cut.size());
  size_t num_sinks = 0;
  for (const int32_t index : cut) num_sinks += nodes_[index].fan_outs.size();
  saved_inputs.reserve(num_sinks);
  for (const int32_t index : cut) {
    const NetlistNode& node = nodes_[index];
    saved_fan_outs.emplace_back(index, node.fan_outs);
    for (const int32_t sink : node.fan_outs) {
      const NetlistNodeProto& entry = *nodes_[sink].netlist_entry;
      saved_inputs.push_back({nodes_[sink].netlist_entry,
                              std::vector<int32_t>(entry.input_indices().begin(),
                                                   entry.input_indices().end())});
    }
  }
  const auto put_back = [&] {
    for (auto& [index, fan_outs] : saved_fan_outs) nodes_[index].fan_outs = std::move(fan_outs);
    for (const SavedInputs& saved : saved_inputs) {
      google::protobuf::RepeatedField<int32_t>& inputs = *saved.entry->mutable_input_indices();
      inputs.Clear();
      for (const int32_t input : saved.inputs) inputs.Add(input);
    }
  };

  bool disconnected_any = false;
  NetIndex net_index;
  try {
    for (const int32_t index : cut) {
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
    // A refused index leaves the net index as it was (see below).
    if (reached == drivers.size()) net_index = BuildNetIndex(nodes_);
    // Disconnected nets leave the cached wirelength and routing maps, also
    // when a later index of the list was refused. The maps are rebuilt
    // beside the old ones.
    if (disconnected_any && use_incremental_cost_) congestion_grid_.RebuildCongestion();
  } catch (...) {
    put_back();
    throw;
  }
  if (disconnected_any && use_incremental_cost_) cached_wirelength_ = NetsWirelength({});
  if (!refused.ok()) return refused;
  net_index_ = std::move(net_index);
  congestion_grid_.MarkCongestionStale();
  return absl::OkStatus();
}

void PlacementCost::CreateBlockage(double minx, double miny, double maxx, double maxy,
                                   double blockage_rate) {
  // Each addition either happens whole or not at all; what was added is
  // taken away again when a later step runs out of memory.
  blockages_.push_back({minx, miny, maxx, maxy, blockage_rate});
  Blockage* blockage;
  try {
    // Room in the list first: a list that grows after its new message was
    // made loses (leaks) the message when it cannot grow.
    netlist_.mutable_blockages()->Reserve(netlist_.blockages_size() + 1);
    blockage = netlist_.add_blockages();
  } catch (...) {
    blockages_.pop_back();
    throw;
  }
  blockage->set_minx(minx);
  blockage->set_miny(miny);
  blockage->set_maxx(maxx);
  blockage->set_maxy(maxy);
  blockage->set_blockage_rate(blockage_rate);
  // Both grids take the new blockage into account.
  try {
    RebuildGrids();
  } catch (...) {
    netlist_.mutable_blockages()->RemoveLast();
    blockages_.pop_back();
    throw;
  }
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
