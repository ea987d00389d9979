#include "engine/utils/top_k_sum.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/logging.h"

namespace veldrana {
namespace {

// A fixed pseudo-random priority per slot (a 32-bit integer hash), so that
// the tree's shape, and with it every sum, depends only on the values and
// the history of changes, never on a random seed.
uint32_t PriorityOf(uint32_t slot) {
  uint32_t x = slot + 0x9e3779b9u;
  x = (x ^ (x >> 16)) * 0x85ebca6bu;
  x = (x ^ (x >> 13)) * 0xc2b2ae35u;
  return x ^ (x >> 16);
}

}  // namespace

TopKSum::Wide TopKSum::Add(Wide a, Wide b) {
  // Knuth's two-sum of the high parts, the low parts added to its error, and
  // the result renormalised. An infinite sum has no meaningful low part.
  const double s = a.hi + b.hi;
  if (!std::isfinite(s)) return {s, 0.0};
  const double bb = s - a.hi;
  double e = (a.hi - (s - bb)) + (b.hi - bb);
  e += a.lo + b.lo;
  const double hi = s + e;
  return {hi, e - (hi - s)};
}

void TopKSum::Reset(size_t num_slots, size_t k) {
  CHECK_GE(k, 1u);
  CHECK_LT(num_slots, size_t{kNil});
  k_ = k;
  // A tree update costs about as much as scanning a hundred or two values.
  change_budget_ = std::max<size_t>(16, num_slots / 128);
  changes_ = 0;
  state_ = State::kUnknown;
  root_ = kNil;
  // The nodes are (re)initialised by the next Build, so that a map rebuilt
  // before every query pays nothing here.
}

bool TopKSum::Less(uint32_t a, uint32_t b) const {
  const double va = nodes_[a].value, vb = nodes_[b].value;
  return va < vb || (va == vb && a < b);
}

void TopKSum::Pull(uint32_t t) {
  Node& n = nodes_[t];
  Wide sum{n.value, 0.0};
  uint32_t count = 1;
  if (n.left != kNil) {
    sum = Add(nodes_[n.left].sum, sum);
    count += nodes_[n.left].count;
  }
  if (n.right != kNil) {
    sum = Add(sum, nodes_[n.right].sum);
    count += nodes_[n.right].count;
  }
  n.sum = sum;
  n.count = count;
}

void TopKSum::Split(uint32_t t, uint32_t key, bool inclusive, uint32_t* left,
                    uint32_t* right) {
  if (t == kNil) {
    *left = *right = kNil;
    return;
  }
  const bool goes_left = inclusive ? !Less(key, t) : Less(t, key);
  if (goes_left) {
    Split(nodes_[t].right, key, inclusive, &nodes_[t].right, right);
    *left = t;
  } else {
    Split(nodes_[t].left, key, inclusive, left, &nodes_[t].left);
    *right = t;
  }
  Pull(t);
}

uint32_t TopKSum::Merge(uint32_t a, uint32_t b) {
  if (a == kNil) return b;
  if (b == kNil) return a;
  if (nodes_[a].priority > nodes_[b].priority) {
    nodes_[a].right = Merge(nodes_[a].right, b);
    Pull(a);
    return a;
  }
  nodes_[b].left = Merge(a, nodes_[b].left);
  Pull(b);
  return b;
}

void TopKSum::Set(uint32_t slot, double value) {
  switch (state_) {
    case State::kScanned:
      state_ = State::kChanged;
      changes_ = 1;
      return;
    case State::kChanged:
      ++changes_;
      return;
    case State::kUnknown:
      return;
    case State::kTree:
      break;
  }
  DCHECK_LT(slot, nodes_.size());
  Node& node = nodes_[slot];
  const bool was_counted = node.count != 0;
  // Values below the floor stay out of the tree (see Build); most changes
  // of a move are of such small values and end here.
  const bool counted = value > kSmallestCounted && value >= floor_;
  if (!was_counted && !counted) {
    node.value = value;
    return;
  }
  if (was_counted && counted && node.value == value) return;
  if (++changes_ > change_budget_) {
    // So many of the largest values change between two queries that a scan
    // is cheaper than keeping the tree: drop it; the next query scans.
    root_ = kNil;
    state_ = State::kChanged;
    return;
  }
  if (was_counted) {
    uint32_t before, rest, self, after;
    Split(root_, slot, /*inclusive=*/false, &before, &rest);
    Split(rest, slot, /*inclusive=*/true, &self, &after);
    DCHECK_EQ(self, slot);
    root_ = Merge(before, after);
  }
  node.value = value;
  node.left = node.right = kNil;
  node.count = 0;
  if (!counted) return;
  Pull(slot);
  uint32_t before, after;
  Split(root_, slot, /*inclusive=*/false, &before, &after);
  root_ = Merge(Merge(before, slot), after);
}

void TopKSum::Build(absl::Span<const double> values) {
  const uint32_t n = static_cast<uint32_t>(values.size());
  // The tree holds only the values at or above a floor: the 2k-th largest
  // counted value, so that up to k of the largest may fall below it before
  // the tree runs short and is built again; with fewer than 2k counted
  // values, all of them (no floor).
  floor_ = -std::numeric_limits<double>::infinity();
  std::vector<double>& counted = scratch_;
  counted.clear();
  for (const double v : values) {
    if (v > kSmallestCounted) counted.push_back(v);
  }
  const size_t kept = 2 * k_;
  if (counted.size() > kept) {
    std::nth_element(counted.begin(), counted.begin() + (kept - 1), counted.end(),
                     std::greater<double>());
    floor_ = counted[kept - 1];
  }
  nodes_.assign(n, Node{});
  order_.clear();
  for (uint32_t slot = 0; slot < n; ++slot) {
    nodes_[slot].value = values[slot];
    nodes_[slot].priority = PriorityOf(slot);
    if (values[slot] > kSmallestCounted && values[slot] >= floor_) order_.push_back(slot);
  }
  std::sort(order_.begin(), order_.end(),
            [this](uint32_t a, uint32_t b) { return Less(a, b); });
  // The treap of keys in sorted order is their Cartesian tree by priority,
  // built with a stack of the rightmost path. A node popped off the path
  // gets no further children, so its sums are final then.
  std::vector<uint32_t>& path = path_;
  path.clear();
  for (const uint32_t slot : order_) {
    uint32_t last = kNil;
    while (!path.empty() && nodes_[path.back()].priority < nodes_[slot].priority) {
      last = path.back();
      path.pop_back();
      Pull(last);
    }
    nodes_[slot].left = last;
    if (!path.empty()) nodes_[path.back()].right = slot;
    path.push_back(slot);
  }
  // The bottom of the path is the node of highest priority: the root.
  root_ = path.empty() ? kNil : path.front();
  while (!path.empty()) {
    Pull(path.back());
    path.pop_back();
  }
}

double TopKSum::TreeSum() const {
  Wide acc;
  size_t need = k_;
  uint32_t t = root_;
  while (need > 0 && t != kNil) {
    const Node& n = nodes_[t];
    const size_t right_count = n.right == kNil ? 0 : nodes_[n.right].count;
    if (right_count >= need) {
      t = n.right;
      continue;
    }
    if (right_count > 0) acc = Add(acc, nodes_[n.right].sum);
    acc = Add(acc, Wide{n.value, 0.0});
    need -= right_count + 1;
    t = n.left;
  }
  return acc.hi;
}

bool TopKSum::ShortOfValues() const {
  if (floor_ == -std::numeric_limits<double>::infinity()) return false;
  return (root_ == kNil ? 0 : nodes_[root_].count) < k_;
}

double TopKSum::Sum(absl::Span<const double> values) {
  switch (state_) {
    case State::kTree:
      changes_ = 0;
      // Values below the floor may now be among the k largest.
      if (ShortOfValues()) Build(values);
      return TreeSum();
    case State::kScanned:
      return scanned_sum_;
    case State::kChanged:
      // Few changes since the last query: worth a tree for the next ones.
      if (changes_ <= change_budget_) {
        Build(values);
        state_ = State::kTree;
        changes_ = 0;
        return TreeSum();
      }
      [[fallthrough]];
    case State::kUnknown:
      scanned_sum_ = ScanSum(values, k_, &scratch_);
      state_ = State::kScanned;
      changes_ = 0;
      return scanned_sum_;
  }
  return 0.0;
}

double TopKSum::ScanSum(absl::Span<const double> values, size_t k,
                        std::vector<double>* scratch) {
  std::vector<double>& counted = *scratch;
  counted.clear();
  for (const double v : values) {
    if (v > kSmallestCounted) counted.push_back(v);
  }
  size_t taken = counted.size();
  if (taken > k) {
    std::nth_element(counted.begin(), counted.begin() + (k - 1), counted.end(),
                     std::greater<double>());
    taken = k;
  }
  Wide acc;
  for (size_t i = 0; i < taken; ++i) acc = Add(acc, Wide{counted[i], 0.0});
  return acc.hi;
}

}  // namespace veldrana
