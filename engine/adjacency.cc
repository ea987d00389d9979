// Adjacency matrices of the netlist: macro to macro, and macros with port
// clusters (all ports in one placement grid cell form one cluster).
//
// Counts are weighted connection counts, truncated toward zero after every
// addition and kept in 64 bits. A netlist that breaks the matrices'
// preconditions (a macro with inputs of its own, a pin whose macro is not a
// macro, an unplaced port in the clustered query) gives INTERNAL.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "engine/placement_cost.h"
#include "engine/utils/strong_hash_table.h"
#include "google/protobuf/text_format.h"

namespace veldrana {
namespace {

constexpr absl::string_view kFanOutNotPin = "pin_node.type() == NetlistNodeProto::MACRO_PIN";
constexpr absl::string_view kKeyWithoutPosition = "second_adj_index > -1";

// Strong tables (engine/utils/strong_hash_table.h), so that a query that
// runs out of memory leaves maps that can be destroyed; they are only ever
// cleared, never erased from.
using CountMap = StrongHashMap<int32_t, int64_t>;
using PositionMap = StrongHashMap<int32_t, int32_t>;

// counts[key], made 0 when the key is new.
int64_t& CountOf(CountMap& counts, int32_t key) {
  return StrongTryEmplace(counts, key, 0).first->second;
}

// positions[key] = position.
void SetPosition(PositionMap& positions, int32_t key, int32_t position) {
  StrongTryEmplace(positions, key, position).first->second = position;
}

// Converts toward zero, saturating at the int64 limits.
int64_t TruncateToInt64(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// count = truncate(weight + count); a NaN sum leaves the count as it was.
void AddWeight(CountMap& counts, int32_t key, double weight) {
  int64_t& count = CountOf(counts, key);
  const double sum = weight + static_cast<double>(count);
  if (!std::isnan(sum)) count = TruncateToInt64(sum);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// A P x P matrix; refuses sizes whose entries a list cannot index.
absl::StatusOr<std::vector<int64_t>> ZeroMatrix(int64_t size) {
  if (size * size > std::numeric_limits<int32_t>::max()) {
    return absl::ResourceExhaustedError(
        absl::StrCat("Adjacency matrix of ", size, " x ", size, " entries is too large."));
  }
  return std::vector<int64_t>(static_cast<size_t>(size * size), 0);
}

// Adds every count of `counts` to entries (b, source) and (source, b), b the
// position of the count's key.
absl::Status AddCounts(const CountMap& counts, const PositionMap& positions, int32_t source,
                       int64_t size, std::vector<int64_t>& matrix) {
  for (const auto& [key, count] : counts) {
    const auto position = positions.find(key);
    if (position == positions.end()) return absl::InternalError(kKeyWithoutPosition);
    const int64_t b = position->second;
    int64_t& lower = matrix[b * size + source];
    lower = SaturatingAdd(lower, count);
    int64_t& upper = matrix[source * size + b];
    upper = SaturatingAdd(upper, count);
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::vector<int64_t>> PlacementCost::GetMacroAdjacency() const {
  const int32_t num_macros = netlist_.macro_indices_size();
  PositionMap positions;
  StrongReserve(positions, num_macros);
  for (int32_t i = 0; i < num_macros; ++i) {
    SetPosition(positions, netlist_.macro_indices(i), i);
  }
  absl::StatusOr<std::vector<int64_t>> matrix = ZeroMatrix(num_macros);
  if (!matrix.ok()) return matrix.status();

  CountMap counts;
  for (const int32_t macro : netlist_.macro_indices()) {
    if (!IsValidNodeIndex(macro)) return absl::InternalError(kKeyWithoutPosition);
    counts.clear();
    for (const int32_t pin : nodes_[macro].fan_outs) {
      const NetlistNode& pin_node = nodes_[pin];
      if (!pin_node.IsMacroPin()) return absl::InternalError(kFanOutNotPin);
      const double weight = pin_node.netlist_entry->weight();
      for (const int32_t sink : pin_node.fan_outs) {
        const NetlistNode& sink_node = nodes_[sink];
        if (!sink_node.IsMacroPin()) continue;
        AddWeight(counts, sink_node.netlist_entry->ref_node_id(), weight);
      }
    }
    const int32_t source = positions.at(macro);
    absl::Status added = AddCounts(counts, positions, source, num_macros, *matrix);
    if (!added.ok()) return added;
  }
  return matrix;
}

absl::StatusOr<PlacementCost::MacroPortAdjacency>
PlacementCost::GetMacroAndClusteredPortAdjacency() const {
  struct Cluster {
    int32_t cell;
    std::vector<int32_t> ports;
  };
  std::vector<Cluster> clusters;
  for (const int32_t port : netlist_.port_indices()) {
    if (!IsValidNodeIndex(port)) return absl::InternalError(kKeyWithoutPosition);
    const NetlistNode& node = nodes_[port];
    const std::optional<int32_t> cell = placement_grid_.GetPortCellIndex(node);
    if (!cell.has_value()) {
      NetlistNodeProto described = *node.netlist_entry;
      described.set_id(node.id);
      described.set_type(static_cast<NetlistNodeProto::Type>(node.type));
      if (node.IsPlaced()) {
        described.mutable_coord()->set_x(node.x);
        described.mutable_coord()->set_y(node.y);
        described.mutable_coord()->set_fixed(node.fixed);
      }
      described.clear_output_indices();
      for (const int32_t sink : node.fan_outs) described.add_output_indices(sink);
      std::string text;
      google::protobuf::TextFormat::PrintToString(described, &text);
      return absl::InternalError(absl::StrCat(
          "GetGridCellOfNode failed to compute the cell index of node. Maybe",
          "it is out-of-bounds? ", text));
    }
    auto it = std::lower_bound(clusters.begin(), clusters.end(), *cell,
                               [](const Cluster& c, int32_t value) { return c.cell < value; });
    if (it == clusters.end() || it->cell != *cell) {
      it = clusters.insert(it, Cluster{*cell, {}});
    }
    it->ports.push_back(port);
  }

  MacroPortAdjacency result;
  result.cluster_cells.reserve(clusters.size());
  for (const Cluster& cluster : clusters) result.cluster_cells.push_back(cluster.cell);

  const int32_t num_macros = netlist_.macro_indices_size();
  const int64_t size = num_macros + static_cast<int64_t>(clusters.size());
  PositionMap positions;
  StrongReserve(positions, static_cast<size_t>(size));
  for (int32_t i = 0; i < num_macros; ++i) {
    SetPosition(positions, netlist_.macro_indices(i), i);
  }
  for (size_t k = 0; k < clusters.size(); ++k) {
    for (const int32_t port : clusters[k].ports) {
      SetPosition(positions, port, num_macros + static_cast<int32_t>(k));
    }
  }
  absl::StatusOr<std::vector<int64_t>> matrix = ZeroMatrix(size);
  if (!matrix.ok()) return matrix.status();
  result.matrix = *std::move(matrix);

  CountMap counts;
  for (const int32_t macro : netlist_.macro_indices()) {
    if (!IsValidNodeIndex(macro)) return absl::InternalError(kKeyWithoutPosition);
    counts.clear();
    for (const int32_t entry : nodes_[macro].fan_outs) {
      const NetlistNode& entry_node = nodes_[entry];
      if (entry_node.IsPort()) {
        ++CountOf(counts, entry);
      } else if (entry_node.IsMacroPin()) {
        const double weight = entry_node.netlist_entry->weight();
        for (const int32_t sink : entry_node.fan_outs) {
          const NetlistNode& sink_node = nodes_[sink];
          if (sink_node.IsPort()) {
            AddWeight(counts, sink, weight);
          } else if (sink_node.IsMacroPin()) {
            AddWeight(counts, sink_node.netlist_entry->ref_node_id(), weight);
          }
        }
      }
    }
    const int32_t source = positions.at(macro);
    absl::Status added = AddCounts(counts, positions, source, size, result.matrix);
    if (!added.ok()) return added;
  }
  for (size_t k = 0; k < clusters.size(); ++k) {
    const int32_t source = num_macros + static_cast<int32_t>(k);
    for (const int32_t port : clusters[k].ports) {
      counts.clear();
      for (const int32_t sink : nodes_[port].fan_outs) {
        const NetlistNode& sink_node = nodes_[sink];
        if (sink_node.IsPort()) {
          ++CountOf(counts, sink);
        } else if (sink_node.IsMacroPin()) {
          ++CountOf(counts, sink_node.netlist_entry->ref_node_id());
        }
      }
      absl::Status added = AddCounts(counts, positions, source, size, result.matrix);
      if (!added.ok()) return added;
    }
  }
  return result;
}

}  // namespace veldrana
