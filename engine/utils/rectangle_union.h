// RectangleUnion: the exact area of the union of axis-aligned rectangles.
//
// Rectangles are given in microns and snapped to an integer grid of `scale`
// units per micron (1000 gives a grid of 1/1000 micron). Each rectangle is
// kept as four weighted corners; `GetArea` sweeps the corners along x and
// measures, between consecutive x values, the length of y covered by at least
// one rectangle, all in 64-bit integer units, so the result does not depend
// on the order in which rectangles were added.
//
//   RectangleUnion u(1000);
//   CHECK_OK(u.AddRectangle(0, 0, 10, 10));
//   CHECK_OK(u.AddRectangle(5, 0, 15, 10));
//   u.GetArea();  // 150
//
// Running out of memory: AddRectangle and GetArea throw std::bad_alloc with
// the union as it was (AddRectangle adds all four corners or none).
//
// Thread-safety: none; a union belongs to one thread at a time. Const methods
// may run concurrently with each other.
#ifndef ENGINE_UTILS_RECTANGLE_UNION_H_
#define ENGINE_UTILS_RECTANGLE_UNION_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"

namespace veldrana {

class RectangleUnion {
 public:
  // Largest magnitude of a snapped coordinate. Differences of two snapped
  // coordinates and sums of covered lengths stay inside 64 bits.
  static constexpr int64_t kMaxGridCoordinate = int64_t{1} << 61;

  // An empty union on a grid of `scale` units per micron.
  // REQUIRES: scale is finite and > 0.
  explicit RectangleUnion(double scale);

  RectangleUnion(const RectangleUnion&) = default;
  RectangleUnion& operator=(const RectangleUnion&) = default;

  // Adds the rectangle [minx, maxx] x [miny, maxy] (microns). Each coordinate
  // v is snapped to trunc(scale * v + 0.5).
  // Returns OK when added; InvalidArgument (nothing added) when a coordinate
  // is not finite or minx >= maxx or miny >= maxy; OutOfRange (nothing added)
  // when a snapped coordinate would exceed kMaxGridCoordinate in magnitude.
  // A rectangle that snaps to zero width or height is accepted and covers
  // nothing.
  absl::Status AddRectangle(double minx, double miny, double maxx, double maxy);

  // Returns the area, in square microns, of the union of all rectangles added
  // so far (0 when none). Runs in O(n log n) for n rectangles, and takes
  // memory for a sorted copy of the corners.
  double GetArea() const;

  // Number of rectangles added so far.
  int64_t num_rectangles() const { return num_rectangles_; }

 private:
  // A weighted corner at (x, y) in grid units: every rectangle adds +1 at its
  // lower-left and upper-right corners and -1 at the other two. The sum of
  // the weights at or below-left of a point is the number of rectangles
  // covering it.
  struct Corner {
    int64_t x;
    int64_t y;
    int64_t weight;
  };

  double scale_;
  // In the order added. Choice: a list, sorted by (x, y) and summed per
  // point when the area is asked for, rather than an ordered map from point
  // to weight: absl's btree map gives no guarantee when a node allocation
  // throws, and the sweep sees the same sequence of points and summed
  // weights either way.
  std::vector<Corner> corners_;
  int64_t num_rectangles_ = 0;
};

}  // namespace veldrana

#endif  // ENGINE_UTILS_RECTANGLE_UNION_H_
