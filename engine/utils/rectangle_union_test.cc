/*
 * Tests RectangleUnion against areas worked out by hand, the snapping of microns to grid units,
 * coordinates beyond 32 bits, refused rectangles, and random rectangles checked against a count of
 * covered unit cells. Most cases go through UnionArea, which builds a fresh union, expects every
 * rectangle to be accepted and returns the area.
 */
#include "engine/utils/rectangle_union.h"

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace veldrana {
namespace {

struct Rect {
  double minx, miny, maxx, maxy;
};

double UnionArea(const std::vector<Rect>& rects, double scale = 1000) {
  RectangleUnion u(scale);
  for (const Rect& r : rects) {
    EXPECT_TRUE(u.AddRectangle(r.minx, r.miny, r.maxx, r.maxy).ok());
  }
  return u.GetArea();
}

TEST(RectangleUnionTest, EmptyUnionHasNoArea) {
  RectangleUnion u(1000);
  EXPECT_EQ(u.GetArea(), 0.0);
  EXPECT_EQ(u.num_rectangles(), 0);
}

TEST(RectangleUnionTest, KnownUnions) {
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    double area;
  };
  // Overlaps count once: the cross is 20 + 20 - 4 and the frame is 100 less its 8 by 8 hole. In
  // the negative case the first rectangle spans 9999 units each way, 99.980001, and the second
  // adds 5000 by 1999 units left of it, 9.995.
  const std::vector<Case> cases = {
      {"single", {{0, 0, 10, 10}}, 100},
      {"identical pair", {{95, 95, 105, 105}, {95, 95, 105, 105}}, 100},
      {"half overlap", {{95, 95, 105, 105}, {100, 95, 110, 105}}, 150},
      {"touching edge", {{95, 95, 105, 105}, {105, 95, 115, 105}}, 200},
      {"three stacked", {{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}}, 100},
      {"nested", {{0, 0, 10, 10}, {2, 2, 4, 4}}, 100},
      {"cross", {{0, 4, 10, 6}, {4, 0, 6, 10}}, 36},
      {"disjoint", {{0, 0, 1, 1}, {5, 5, 7, 8}}, 7},
      {"corner overlap", {{0, 0, 2, 2}, {1, 1, 3, 3}}, 7},
      // Negative coordinates snap toward zero after adding half a unit, so
      // -5 becomes -4999 units and -10 becomes -9999 units.
      {"negative coordinates", {{-5, -5, 5, 5}, {-10, -1, 0, 1}}, 109.975001},
      {"frame", {{0, 0, 10, 1}, {0, 9, 10, 10}, {0, 0, 1, 10}, {9, 0, 10, 10}},
       36},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(UnionArea(c.rects), c.area, 1e-9) << c.name;
  }
}

// At scale 1000 the first rectangle is 2 units by 1000, 0.002 square microns; the third snaps
// 0.0001 and 0.0002 both to 0 units.
TEST(RectangleUnionTest, SnapsHalfUpThenTruncatesTowardZero) {
  // 0.0012 -> 1 unit, -0.0012 -> 0 units, -0.0015 -> -1 unit.
  EXPECT_NEAR(UnionArea({{-0.0015, 0, 0.0012, 1}}), 0.002, 1e-12);
  EXPECT_NEAR(UnionArea({{-0.0012, 0, 0.0012, 1}}), 0.001, 1e-12);
  // Snaps to zero width: accepted, covers nothing.
  EXPECT_EQ(UnionArea({{0.0001, 0, 0.0002, 1}}), 0.0);
}

TEST(RectangleUnionTest, CoordinatesBeyondThe32BitGrid) {
  // 3e6 microns is 3e9 grid units, outside 32-bit integers.
  EXPECT_NEAR(UnionArea({{3e6, 3e6, 3e6 + 10, 3e6 + 10},
                         {3e6 + 5, 3e6, 3e6 + 15, 3e6 + 10}}),
              150, 1e-6);
  EXPECT_NEAR(UnionArea({{-3e6 - 10, 0, -3e6, 10}}), 100, 1e-6);
}

TEST(RectangleUnionTest, RefusesBadRectanglesWithoutAddingThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Rect r;
    absl::StatusCode code;
  };
  // 1e300 and -1e16 are finite, so they pass the finiteness check and fail the range check: -1e16
  // microns is -1e19 units, beyond 2^61.
  const std::vector<Case> cases = {
      {{1, 0, 1, 1}, absl::StatusCode::kInvalidArgument},
      {{2, 0, 1, 1}, absl::StatusCode::kInvalidArgument},
      {{0, 1, 1, 1}, absl::StatusCode::kInvalidArgument},
      {{0, 0, inf, 1}, absl::StatusCode::kInvalidArgument},
      {{nan, 0, 1, 1}, absl::StatusCode::kInvalidArgument},
      {{0, 0, 1e300, 1}, absl::StatusCode::kOutOfRange},
      {{-1e16, 0, 1, 1}, absl::StatusCode::kOutOfRange},
  };
  // A valid rectangle goes in first, so the checks at the end show that no refusal changed the
  // union.
  RectangleUnion u(1000);
  ASSERT_TRUE(u.AddRectangle(0, 0, 2, 2).ok());
  for (const Case& c : cases) {
    EXPECT_EQ(u.AddRectangle(c.r.minx, c.r.miny, c.r.maxx, c.r.maxy).code(),
              c.code)
        << c.r.minx << " " << c.r.miny << " " << c.r.maxx << " " << c.r.maxy;
  }
  EXPECT_EQ(u.num_rectangles(), 1);
  EXPECT_NEAR(u.GetArea(), 4, 1e-12);
}

// Integer rectangles at scale 1, where snapping leaves whole numbers as they are, against unit
// cells marked by each rectangle; each trial draws 1 to 12.
TEST(RectangleUnionTest, MatchesCellCountingOnRandomRectangles) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 30);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 1 + trial % 12;
    std::vector<std::vector<bool>> covered(30, std::vector<bool>(30, false));
    RectangleUnion u(1);
    for (int i = 0; i < n; ++i) {
      int x0 = coord(rng), x1 = coord(rng), y0 = coord(rng), y1 = coord(rng);
      // AddRectangle refuses degenerate rectangles, so these draws are skipped and a trial may add
      // fewer than n.
      if (x0 == x1 || y0 == y1) continue;
      if (x0 > x1) std::swap(x0, x1);
      if (y0 > y1) std::swap(y0, y1);
      ASSERT_TRUE(u.AddRectangle(x0, y0, x1, y1).ok());
      for (int x = x0; x < x1; ++x) {
        // Cell (x, y) is the unit square with lower-left corner (x, y), so coordinates up to 30
        // need 30 cells a side.
        for (int y = y0; y < y1; ++y) covered[x][y] = true;
      }
    }
    int64_t expected = 0;
    for (const auto& column : covered) {
      for (bool c : column) expected += c;
    }
    // Compared exactly: every area here is a whole number of square units.
    EXPECT_EQ(u.GetArea(), static_cast<double>(expected)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace veldrana
