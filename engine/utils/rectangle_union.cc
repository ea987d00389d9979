#include "engine/utils/rectangle_union.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"

namespace veldrana {
namespace {

// Range-add tree over the elementary y intervals [ys[i], ys[i + 1]) of the
// sweep. Each node keeps the smallest coverage count in its range (without
// the pending additions of its ancestors) and the total length at which that
// smallest count is reached, so the covered length of the whole line is the
// line's length less the length at count 0.
class CoverageTree {
 public:
  explicit CoverageTree(const std::vector<int64_t>& ys)
      : ys_(ys), n_(static_cast<int>(ys.size()) - 1) {
    if (n_ <= 0) return;
    min_.assign(4 * n_, 0);
    add_.assign(4 * n_, 0);
    len_at_min_.assign(4 * n_, 0);
    Build(1, 0, n_ - 1);
  }

  // Adds `w` to the coverage of every interval whose lower end is at or
  // above ys[first].
  void AddFrom(int first, int64_t w) {
    if (n_ <= 0 || first > n_ - 1) return;
    Add(1, 0, n_ - 1, first, n_ - 1, w);
  }

  int64_t TotalLength() const { return n_ <= 0 ? 0 : ys_.back() - ys_.front(); }
  int64_t MinCount() const { return n_ <= 0 ? 0 : min_[1]; }
  int64_t LengthAtMin() const { return n_ <= 0 ? 0 : len_at_min_[1]; }

  // Length of the line covered by a positive count.
  int64_t CoveredLength() const {
    if (n_ <= 0) return 0;
    CHECK(min_[1] >= 0) << "negative coverage " << min_[1];
    return min_[1] == 0 ? TotalLength() - len_at_min_[1] : TotalLength();
  }

 private:
  void Build(int node, int lo, int hi) {
    if (lo == hi) {
      len_at_min_[node] = ys_[lo + 1] - ys_[lo];
      return;
    }
    const int mid = lo + (hi - lo) / 2;
    Build(2 * node, lo, mid);
    Build(2 * node + 1, mid + 1, hi);
    Pull(node);
  }

  void Pull(int node) {
    const int64_t a = min_[2 * node];
    const int64_t b = min_[2 * node + 1];
    const int64_t m = std::min(a, b);
    int64_t len = 0;
    if (a == m) len += len_at_min_[2 * node];
    if (b == m) len += len_at_min_[2 * node + 1];
    min_[node] = m + add_[node];
    len_at_min_[node] = len;
  }

  void Add(int node, int lo, int hi, int l, int r, int64_t w) {
    if (r < lo || hi < l) return;
    if (l <= lo && hi <= r) {
      add_[node] += w;
      min_[node] += w;
      return;
    }
    const int mid = lo + (hi - lo) / 2;
    Add(2 * node, lo, mid, l, r, w);
    Add(2 * node + 1, mid + 1, hi, l, r, w);
    Pull(node);
  }

  const std::vector<int64_t>& ys_;
  int n_;
  std::vector<int64_t> min_;
  std::vector<int64_t> add_;
  std::vector<int64_t> len_at_min_;
};

}  // namespace

RectangleUnion::RectangleUnion(double scale) : scale_(scale) {
  CHECK(std::isfinite(scale) && scale > 0) << "scale " << scale;
}

absl::Status RectangleUnion::AddRectangle(double minx, double miny, double maxx,
                                          double maxy) {
  if (!std::isfinite(minx) || !std::isfinite(miny) || !std::isfinite(maxx) ||
      !std::isfinite(maxy)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Rectangle has a coordinate that is not finite: (", minx,
                     ", ", miny, ", ", maxx, ", ", maxy, ")"));
  }
  if (!(minx < maxx && miny < maxy)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Rectangle is empty or reversed: (", minx, ", ", miny,
                     ", ", maxx, ", ", maxy, ")"));
  }
  const double limit = static_cast<double>(kMaxGridCoordinate);
  int64_t snapped[4];
  const double coords[4] = {minx, miny, maxx, maxy};
  for (int i = 0; i < 4; ++i) {
    const double v = scale_ * coords[i] + 0.5;
    if (!(v > -limit && v < limit)) {
      return absl::OutOfRangeError(absl::StrCat(
          "Rectangle lies beyond the integer grid: (", minx, ", ", miny, ", ",
          maxx, ", ", maxy, ")"));
    }
    snapped[i] = static_cast<int64_t>(v);  // Truncates toward zero.
  }
  const int64_t x0 = snapped[0], y0 = snapped[1], x1 = snapped[2],
                y1 = snapped[3];
  // The four corners are added together or not at all.
  const size_t size = corners_.size();
  try {
    corners_.push_back({x0, y0, 1});
    corners_.push_back({x1, y1, 1});
    corners_.push_back({x0, y1, -1});
    corners_.push_back({x1, y0, -1});
  } catch (...) {
    corners_.resize(size);
    throw;
  }
  ++num_rectangles_;
  return absl::OkStatus();
}

double RectangleUnion::GetArea() const {
  if (corners_.empty()) return 0.0;

  // The corners ordered by x, then y, with the weights of one point summed
  // into one entry.
  std::vector<Corner> points = corners_;
  std::sort(points.begin(), points.end(), [](const Corner& a, const Corner& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  size_t num_points = 0;
  for (const Corner& corner : points) {
    if (num_points > 0 && points[num_points - 1].x == corner.x &&
        points[num_points - 1].y == corner.y) {
      points[num_points - 1].weight += corner.weight;
    } else {
      points[num_points++] = corner;
    }
  }
  points.resize(num_points);

  // Distinct y values of the corners that carry a weight.
  std::vector<int64_t> ys;
  ys.reserve(points.size());
  for (const Corner& point : points) {
    if (point.weight != 0) ys.push_back(point.y);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

  CoverageTree tree(ys);
  double area = 0.0;
  int64_t prev_x = points.front().x;
  int64_t sum = 0;  // Coverage above the highest y: always 0 between x values.
  for (const Corner& point : points) {
    const int64_t count = point.weight;
    if (count == 0) continue;
    const int64_t x = point.x;
    if (x != prev_x) {
      CHECK(sum == 0) << "sum " << sum;
      const int64_t covered = tree.CoveredLength();
      area += static_cast<double>(covered) * static_cast<double>(x - prev_x);
      prev_x = x;
    }
    const int first =
        static_cast<int>(std::lower_bound(ys.begin(), ys.end(), point.y) -
                         ys.begin());
    tree.AddFrom(first, count);
    sum += count;
  }
  CHECK(sum == 0 && tree.MinCount() == 0 &&
        tree.LengthAtMin() == tree.TotalLength())
      << "scanline.empty()";
  return area / (scale_ * scale_);
}

}  // namespace veldrana
