/*
 * Builds the packed per-net point blocks in two passes over the node records and keeps them in
 * step with node moves. The first pass sizes each driver's block and counts each node's copies,
 * and turns both counts into prefix sums (net_begins_, copy_begins_). The second pass writes each
 * block and records in copies_ every position where a node's point was placed. Update rewrites all
 * of a node's copies through those two arrays, and the two prefetch calls are meant to run in
 * order ahead of NetOf and Update.
 */
#include "engine/net_points.h"

#include <cstddef>
#include <limits>

#include "base/logging.h"

namespace veldrana {

NetPoints BuildNetPoints(absl::Span<const NetlistNode> nodes) {
  NetPoints points;
  const size_t n = nodes.size();
  // First pass: the size of each block, and how many copies each node has.
  std::vector<uint32_t> copies_of(n, 0);
  points.net_begins_.reserve(n + 1);
  size_t total = 0;
  for (const NetlistNode& node : nodes) {
    points.net_begins_.push_back(static_cast<uint32_t>(total));
    if (!node.IsDriver()) continue;
    // One header slot, one for the driver and one per fan-out. For 0 driving {1, 2}, 1 driving {2}
    // and 2 driving nothing, the blocks take 4, 3 and 0 points, so net_begins_ becomes [0, 4, 7,
    // 7].
    total += 2 + node.fan_outs.size();
    CHECK_LE(total, std::numeric_limits<uint32_t>::max());
    // Indexes by id, so this relies on nodes[i].id == i. A sink listed twice in one net is counted
    // twice and gets two copies.
    ++copies_of[node.id];
    for (const int32_t sink : node.fan_outs) ++copies_of[sink];
  }
  points.net_begins_.push_back(static_cast<uint32_t>(total));
  points.copy_begins_.reserve(n + 1);
  uint32_t copies = 0;
  for (size_t i = 0; i < n; ++i) {
    points.copy_begins_.push_back(copies);
    copies += copies_of[i];
  }
  // In the example each node is counted as 1, 2 and 2 copies, so copy_begins_ becomes [0, 1, 3, 5]
  // and copies_ has 5 slots.
  points.copy_begins_.push_back(copies);

  // Second pass: fill the blocks and note where each copy went.
  points.points_.resize(total);
  points.copies_.resize(copies);
  // A write cursor per node, starting at its first copy slot. The final prefix-sum element is left
  // out because no node starts there.
  std::vector<uint32_t> next_copy(points.copy_begins_.begin(), points.copy_begins_.end() - 1);
  for (const NetlistNode& node : nodes) {
    if (!node.IsDriver()) continue;
    uint32_t at = points.net_begins_[node.id];
    // The header slot stores the weight in x; y stays 0 and is never read.
    points.points_[at++] = {node.weight, 0};
    points.points_[at] = {node.x, node.y};
    points.copies_[next_copy[node.id]++] = at++;
    for (const int32_t sink : node.fan_outs) {
      points.points_[at] = {nodes[sink].x, nodes[sink].y};
      points.copies_[next_copy[sink]++] = at++;
    }
  }
  return points;
}

NetPoints::Net NetPoints::NetOf(int32_t driver) const {
  // Also covers a default-built object, whose net_begins_ is empty.
  if (driver < 0 || static_cast<size_t>(driver) + 1 >= net_begins_.size()) return {};
  const uint32_t begin = net_begins_[driver];
  const uint32_t end = net_begins_[driver + 1];
  if (begin == end) return {};
  // Skips the header: the pins span runs from the driver's point to the end of the block.
  return {points_[begin].x, absl::MakeConstSpan(points_.data() + begin + 1, end - begin - 1)};
}

void NetPoints::Update(const NetlistNode& node) {
  const uint32_t end = copy_begins_[node.id + 1];
  // No bounds check: node.id must be below the record count the points were built from.
  for (uint32_t k = copy_begins_[node.id]; k < end; ++k) points_[copies_[k]] = {node.x, node.y};
}

void NetPoints::PrefetchPositions(int32_t node, absl::Span<const int32_t> drivers) const {
  __builtin_prefetch(&copy_begins_[node]);
  for (const int32_t driver : drivers) __builtin_prefetch(&net_begins_[driver]);
}

void NetPoints::PrefetchBlocks(int32_t node, absl::Span<const int32_t> drivers) const {
  __builtin_prefetch(copies_.data() + copy_begins_[node]);
  for (const int32_t driver : drivers) {
    const Point* first = points_.data() + net_begins_[driver];
    const Point* last = points_.data() + net_begins_[driver + 1];
    // One hint per cache line of the block (a line holds four points).
    for (const Point* p = first; p < last; p += 4) __builtin_prefetch(p);
    if (last > first) __builtin_prefetch(last - 1);
  }
}

}  // namespace veldrana
