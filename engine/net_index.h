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

#include "absl/types/span.h"
#include "engine/netlist_node.h"
#include "engine/utils/strong_hash_table.h"

namespace veldrana {

// Node index -> driver indices, sorted ascending without repeats. Each node
// has one entry of 32 bytes, aligned so that it lies in one cache line: the
// count and, for up to kInlineDrivers drivers, the list itself; a longer
// list lies in one shared array, and the entry holds where it begins. A
// node move looks up its node's list on its hot path: in a large netlist
// that is one cache miss for most nodes, where an array of list starts and
// an array of lists would be two in a row.
class NetIndex {
 public:
  NetIndex() = default;

  // Number of nodes with an entry (all nodes the index was built from).
  size_t size() const { return entries_.size(); }

 private:
  friend NetIndex BuildNetIndex(absl::Span<const NetlistNode> nodes);
  friend absl::Span<const int32_t> DriversOfNode(const NetIndex& net_index, int32_t node);

  static constexpr int kInlineDrivers = 7;
  struct alignas(32) Entry {
    uint32_t count = 0;
    // The list when count <= kInlineDrivers; otherwise drivers[0] is where
    // it begins in overflow_.
    int32_t drivers[kInlineDrivers] = {};
  };
  static_assert(sizeof(Entry) == 32);

  std::vector<Entry> entries_;
  std::vector<int32_t> overflow_;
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

// The set of all drivers of all listed nodes. Running out of memory throws
// std::bad_alloc (the set is a strong one, engine/utils/strong_hash_table.h,
// so that it can be destroyed then).
StrongHashSet<int32_t> DriversOfNodes(const NetIndex& net_index,
                                      absl::Span<const int32_t> nodes);

}  // namespace veldrana

#endif  // ENGINE_NET_INDEX_H_
