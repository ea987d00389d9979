// NetPoints: the points of every net's pins, side by side in memory.
//
// A net's cost needs the points of its driver and of each of its sinks.
// Read from the node records, that is one cache line per pin, each anywhere
// in the node vector; in a large netlist a node move then waits for a dozen
// scattered lines. Here each net keeps a copy of its pins' points next to
// each other (a net of four pins fills one line), and each node knows where
// its copies are, so that a move writes its new point into them.
//
// Layout: for a driver d, the block [begin(d), begin(d + 1)) of points_
// holds a header (x: the net's weight) followed by the driver's point and
// the points of its fan-outs, in fan-out order. A node that drives no net
// has an empty block.
//
// Invariant (kept by the owner): every copy equals the point in the node
// record it was made from. Whoever changes a record's x or y calls Update
// for that record before the next read; whoever changes a fan-out list or
// a weight builds the whole thing again.
//
// Usage:
//   NetPoints points = BuildNetPoints(nodes);
//   nodes[7].x = 12;
//   points.Update(nodes[7]);
//   NetPoints::Net net = points.NetOf(3);  // weight and pins of 3's net
//
// Thread-safety: none; used by the request thread only.
#ifndef ENGINE_NET_POINTS_H_
#define ENGINE_NET_POINTS_H_

#include <cstdint>
#include <vector>

#include "absl/types/span.h"
#include "engine/netlist_node.h"

namespace veldrana {

class NetPoints {
 public:
  struct Point {
    double x = 0;
    double y = 0;
  };
  // The net driven by one node.
  struct Net {
    // The driver's netlist weight.
    double weight = 0;
    // The driver's point first, then its fan-outs' in fan-out order; empty
    // when the node drives no net.
    absl::Span<const Point> pins;
  };

  NetPoints() = default;

  // The net of `driver`: empty pins for a node that drives none or an index
  // outside the records the points were built from. O(1).
  Net NetOf(int32_t driver) const;

  // Copies the record's point into each copy of it. O(copies).
  // REQUIRES: node.id names a record the points were built from.
  void Update(const NetlistNode& node);

  // Hints for a move of `node` whose nets are driven by `drivers`: they ask
  // the memory for what NetOf and Update will read, in two waves, so that
  // the misses overlap. PrefetchPositions asks for where the blocks and the
  // node's copies lie; PrefetchBlocks, called once those have arrived, reads
  // them and asks for the blocks and the list of copies. Neither changes
  // anything.
  // REQUIRES: node and drivers name records the points were built from.
  void PrefetchPositions(int32_t node, absl::Span<const int32_t> drivers) const;
  void PrefetchBlocks(int32_t node, absl::Span<const int32_t> drivers) const;

 private:
  friend NetPoints BuildNetPoints(absl::Span<const NetlistNode> nodes);

  // Block of node i: points_[net_begins_[i], net_begins_[i + 1]); one
  // element more than there are records.
  std::vector<uint32_t> net_begins_;
  std::vector<Point> points_;
  // Copies of node i: the positions copies_[copy_begins_[i],
  // copy_begins_[i + 1]) of points_.
  std::vector<uint32_t> copy_begins_;
  std::vector<uint32_t> copies_;
};

// Builds the blocks of every driver (IsDriver) from the records.
// REQUIRES: nodes[i].id == i; every fan-out names a record.
NetPoints BuildNetPoints(absl::Span<const NetlistNode> nodes);

}  // namespace veldrana

#endif  // ENGINE_NET_POINTS_H_
