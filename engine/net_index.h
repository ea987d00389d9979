// The net index: for each node, the drivers whose nets involve the node, so
// that a node move touches only those nets (incremental wirelength and
// congestion).
//
// Thread-safety: built once and read afterwards; no internal locking.
#ifndef ENGINE_NET_INDEX_H_
#define ENGINE_NET_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/types/span.h"
#include "engine/netlist_node.h"

namespace veldrana {

// Node index -> driver indices, sorted ascending without repeats. The lists
// of all nodes lie in one array in node order, so that a look-up is two
// reads of contiguous memory (a node move makes one on its hot path).
class NetIndex {
 public:
  NetIndex() = default;

  // Number of nodes with an entry (all nodes the index was built from).
  size_t size() const { return begins_.empty() ? 0 : begins_.size() - 1; }

 private:
  friend NetIndex BuildNetIndex(absl::Span<const NetlistNode> nodes);
  friend absl::Span<const int32_t> DriversOfNode(const NetIndex& net_index, int32_t node);

  // The list of node i is drivers_[begins_[i], begins_[i + 1]); begins_ has
  // one element more than there are nodes (none when the index is empty).
  std::vector<size_t> begins_;
  std::vector<int32_t> drivers_;
};

// Builds the index with one entry per node. For a node that is not a macro:
// the node itself and the indices in its entry's input_indices. For a macro:
// each pin in its fan-out list with that pin's input_indices, then the
// input_indices of each node q in the macro's own input_indices, and q
// itself when q's fan-outs reach the macro node (a net driven straight to
// the macro).
// REQUIRES: nodes[i].id == i; every record's netlist_entry is set and every
// index it holds names a record.
NetIndex BuildNetIndex(absl::Span<const NetlistNode> nodes);

// The driver list of `node`; empty when the index has no entry for it (a
// negative index or one past the nodes it was built from). The span stays
// valid until the index changes.
absl::Span<const int32_t> DriversOfNode(const NetIndex& net_index, int32_t node);

// The set of all drivers of all listed nodes.
absl::flat_hash_set<int32_t> DriversOfNodes(const NetIndex& net_index,
                                            absl::Span<const int32_t> nodes);

}  // namespace veldrana

#endif  // ENGINE_NET_INDEX_H_
