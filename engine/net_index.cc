#include "engine/net_index.h"

#include <algorithm>

namespace veldrana {
namespace {

void SortUnique(std::vector<int32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

NetIndex BuildNetIndex(absl::Span<const NetlistNode> nodes) {
  NetIndex index;
  index.reserve(nodes.size());
  for (const NetlistNode& node : nodes) {
    std::vector<int32_t> drivers;
    if (!node.IsMacro()) {
      drivers.push_back(node.id);
      const auto& inputs = node.netlist_entry->input_indices();
      drivers.insert(drivers.end(), inputs.begin(), inputs.end());
    } else {
      // Pins that drive a net, with the drivers of the nets they sink.
      for (int32_t pin : node.fan_outs) {
        drivers.push_back(pin);
        const auto& inputs = nodes[pin].netlist_entry->input_indices();
        drivers.insert(drivers.end(), inputs.begin(), inputs.end());
      }
      // Pins that drive nothing: only the drivers of the nets they sink. A
      // driver whose net reaches the macro node itself is listed here too;
      // its net moves with the macro, so it counts as well.
      for (int32_t q : node.netlist_entry->input_indices()) {
        const NetlistNode& input = nodes[q];
        const auto& inputs = input.netlist_entry->input_indices();
        drivers.insert(drivers.end(), inputs.begin(), inputs.end());
        if (std::find(input.fan_outs.begin(), input.fan_outs.end(), node.id) !=
            input.fan_outs.end()) {
          drivers.push_back(q);
        }
      }
    }
    SortUnique(drivers);
    index[node.id] = std::move(drivers);
  }
  return index;
}

absl::Span<const int32_t> DriversOfNode(const NetIndex& net_index, int32_t node) {
  auto it = net_index.find(node);
  if (it == net_index.end()) return {};
  return it->second;
}

absl::flat_hash_set<int32_t> DriversOfNodes(const NetIndex& net_index,
                                            absl::Span<const int32_t> nodes) {
  absl::flat_hash_set<int32_t> drivers;
  for (int32_t node : nodes) {
    for (int32_t driver : DriversOfNode(net_index, node)) drivers.insert(driver);
  }
  return drivers;
}

}  // namespace veldrana
