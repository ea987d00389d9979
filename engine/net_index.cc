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
  index.entries_.resize(nodes.size());
  std::vector<int32_t> drivers;  // the list of one node, reused
  for (const NetlistNode& node : nodes) {
    drivers.clear();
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
    NetIndex::Entry& entry = index.entries_[&node - nodes.data()];
    entry.count = static_cast<uint32_t>(drivers.size());
    if (drivers.size() <= NetIndex::kInlineDrivers) {
      std::copy(drivers.begin(), drivers.end(), entry.drivers);
    } else {
      entry.drivers[0] = static_cast<int32_t>(index.overflow_.size());
      index.overflow_.insert(index.overflow_.end(), drivers.begin(), drivers.end());
    }
  }
  index.overflow_.shrink_to_fit();
  return index;
}

absl::Span<const int32_t> DriversOfNode(const NetIndex& net_index, int32_t node) {
  if (node < 0 || static_cast<size_t>(node) >= net_index.size()) return {};
  const NetIndex::Entry& entry = net_index.entries_[node];
  if (entry.count <= NetIndex::kInlineDrivers) {
    return absl::MakeConstSpan(entry.drivers, entry.count);
  }
  return absl::MakeConstSpan(net_index.overflow_.data() + entry.drivers[0], entry.count);
}

StrongHashSet<int32_t> DriversOfNodes(const NetIndex& net_index,
                                      absl::Span<const int32_t> nodes) {
  StrongHashSet<int32_t> drivers;
  for (int32_t node : nodes) {
    for (int32_t driver : DriversOfNode(net_index, node)) StrongInsert(drivers, driver);
  }
  return drivers;
}

}  // namespace veldrana
