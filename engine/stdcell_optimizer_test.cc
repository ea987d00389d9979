/*
 * Exercises StdcellOptimizer, a force-directed mover of netlist nodes, on small hand-built graphs
 * whose forces, steps and clamps can be traced by hand. Each test describes a graph with
 * NetlistGraphBuilder and turns it into a cost object through MakeCost. It then either runs
 * Optimize with a stage schedule and reads cost->nodes(), or calls StartCall once and drives
 * single Iterate(step, attraction, repulsion) calls. The tests read Iterate's return value as the
 * number of nodes that moved, and read positions from the optimiser's own node list through OptX
 * and OptY. The last test reaches the optimiser through PlacementCost::OptimizeStdcells, which
 * keeps one optimiser across calls.
 */
#include "engine/stdcell_optimizer.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

// Creates the cost object of `g` on a `width` x `height` canvas.
std::unique_ptr<PlacementCost> MakeCost(const NetlistGraphBuilder& g, double width = 100,
                                        double height = 100) {
  // Build is called without canvas arguments; SetCanvasSize below fixes the canvas the optimiser
  // sees. The default 100 x 100 canvas gives the centre (50, 50) that several tests expect for
  // restarted cells.
  auto cost = g.Build();
  EXPECT_TRUE(cost.ok()) << cost.status();
  if (!cost.ok()) return nullptr;
  EXPECT_TRUE((*cost)->SetCanvasSize(width, height).ok());
  return *std::move(cost);
}

// These are the options most tests share. keep_positions keeps the netlist's coordinates instead
// of restarting movable cells at the canvas centre. move_stdcells makes standard cells movable,
// and the repulsion tests show it also makes Grp_ macros movable while other macros stay put.
StdcellOptimizerOptions KeepAndMoveCells() {
  StdcellOptimizerOptions options;
  options.keep_positions = true;
  options.move_stdcells = true;
  return options;
}

// The x of `name` in the optimiser.
double OptX(const StdcellOptimizer& opt, const PlacementCost& cost,
            absl::string_view name) {
  // Reads the optimiser's working node list, indexed like the cost object through GetNodeIndex.
  // This lets tests follow positions between single Iterate calls.
  return opt.nodes()[cost.GetNodeIndex(name)].x;
}
double OptY(const StdcellOptimizer& opt, const PlacementCost& cost,
            absl::string_view name) {
  return opt.nodes()[cost.GetNodeIndex(name)].y;
}

// Only stages with a positive iteration count need entries in the step, attraction and repulsion
// lists. A stage with 0 or negative iterations may lie past their ends, but a running stage past
// the end of any list yields kInvalidArgument.
TEST(StdcellOptimizerScheduleTest, ListsMustCoverEveryRunningStage) {
  struct Case {
    const char* label;
    std::vector<int32_t> iterations;
    std::vector<double> steps, attraction, repulsion;
    bool ok;
  };
  // In "steps short", stage 1 runs 2 iterations but steps only has index 0, so the schedule fails.
  // In "idle stage past the lists", stage 1 runs 0 iterations, so a one-entry list is enough.
  const Case cases[] = {
      {"empty", {}, {}, {}, {}, true},
      {"no running stage", {0, -3}, {}, {}, {}, true},
      {"idle stage past the lists", {1, 0}, {1}, {1}, {1}, true},
      {"steps short", {1, 2}, {1}, {1, 1}, {1, 1}, false},
      {"attraction short", {1, 2}, {1, 1}, {1}, {1, 1}, false},
      {"repulsion empty", {2}, {1}, {1}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StdcellOptimizerOptions options;
    options.stage_iterations = c.iterations;
    options.stage_steps = c.steps;
    options.stage_attraction = c.attraction;
    options.stage_repulsion = c.repulsion;
    absl::Status status = StdcellOptimizer::ValidateSchedule(options);
    EXPECT_EQ(status.ok(), c.ok) << status;
    if (!c.ok) {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    }
  }
}

// Validation must come before any placement or write-back. Stage 1 asks for 5 iterations while
// each list has one entry, so Optimize is refused and the original (10, 10) and (20, 30) survive.
TEST(StdcellOptimizerScheduleTest, ShortListsMoveNothing) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(1, 1).At(10, 10).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(1, 1).At(20, 30);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, /*keep_positions=*/false);
  StdcellOptimizerOptions options;
  options.move_stdcells = true;  // keep_positions false: would restart at the centre
  const std::vector<int32_t> iterations = {5, 5};
  const std::vector<double> one = {1};
  options.stage_iterations = iterations;
  options.stage_steps = one;
  options.stage_attraction = one;
  options.stage_repulsion = one;
  absl::Status status = opt.Optimize(options);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(cost->nodes()[0].x, 10);
  EXPECT_EQ(cost->nodes()[0].y, 10);
  EXPECT_EQ(cost->nodes()[1].x, 20);
  EXPECT_EQ(cost->nodes()[1].y, 30);
}

// Even with no stages, Optimize sets the starting positions and writes them back. keep_positions
// true keeps the netlist's coordinates, and keep_positions false puts both movable cells at the
// centre of the 100 x 100 canvas.
TEST(StdcellOptimizerTest, EmptyScheduleStillPlacesAtStart) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(1, 1).At(10, 10).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(1, 1).At(20, 30);
  g.Node("p", "PORT").At(0, 7).Drives({"c0"});
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, /*keep_positions=*/false);

  StdcellOptimizerOptions options = KeepAndMoveCells();
  ASSERT_TRUE(opt.Optimize(options).ok());
  EXPECT_EQ(cost->nodes()[0].x, 10);
  EXPECT_EQ(cost->nodes()[1].y, 30);

  // Stages without positive iteration counts run nothing and need no
  // other list entries.
  options.keep_positions = false;
  const std::vector<int32_t> idle = {0, -3};
  options.stage_iterations = idle;
  ASSERT_TRUE(opt.Optimize(options).ok());
  for (int i : {0, 1}) {
    EXPECT_EQ(cost->nodes()[i].x, 50);
    EXPECT_EQ(cost->nodes()[i].y, 50);
  }
  // Ports never move.
  EXPECT_EQ(cost->nodes()[2].x, 0);
  EXPECT_EQ(cost->nodes()[2].y, 7);
}

// Default options make neither standard cells nor macros movable, so the 10-iteration stage pulls
// nothing. Unlike the cells in EmptyScheduleStillPlacesAtStart, these unmovable nodes are not sent
// to the centre even though keep_positions is false.
TEST(StdcellOptimizerTest, NothingMovableMovesNothing) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(1, 1).At(10, 10).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(1, 1).At(90, 90);
  g.Node("m0", "MACRO").Size(4, 4).At(30, 30);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, false);
  StdcellOptimizerOptions options;  // keep_positions false, nothing movable
  const std::vector<int32_t> iterations = {10};
  const std::vector<double> one = {1};
  options.stage_iterations = iterations;
  options.stage_steps = one;
  options.stage_attraction = one;
  options.stage_repulsion = one;
  ASSERT_TRUE(opt.Optimize(options).ok());
  EXPECT_EQ(cost->nodes()[0].x, 10);
  EXPECT_EQ(cost->nodes()[1].x, 90);
  EXPECT_EQ(cost->nodes()[2].x, 30);
}

// Zero attraction and zero repulsion create no force, so Iterate reports 0. Attraction 1 across
// the 80-unit gaps on each axis pulls both cells, which gives 2.
TEST(StdcellOptimizerTest, NoForcesEndTheStage) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(1, 1).At(10, 10).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(1, 1).At(90, 90);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  // Every Iterate in these tests follows a StartCall whose options decide which nodes may move and
  // how nets are weighted.
  opt.StartCall(KeepAndMoveCells());
  EXPECT_EQ(opt.Iterate(1, 0, 0), 0);
  EXPECT_EQ(opt.Iterate(1, 1, 0), 2);
}

TEST(StdcellOptimizerTest, AttractionDeadZone) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(2, 2).At(10, 50).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(2, 2).At(11.5, 50);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  // 1.5 apart lies inside the dead zone 0.5 x (2 + 2) = 2.
  EXPECT_EQ(opt.Iterate(0.2, 1, 0), 0);
  EXPECT_EQ(OptX(opt, *cost, "c0"), 10);
  // Attraction 20 halves the dead zone: 0.5 is left, force 10, and each
  // cell steps 0.2 toward the other.
  EXPECT_EQ(opt.Iterate(0.2, 20, 0), 2);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c0"), 10.2);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c1"), 11.3);
  // The pull runs along x only, since both cells share y = 50.
  EXPECT_EQ(OptY(opt, *cost, "c0"), 50);
  EXPECT_EQ(OptY(opt, *cost, "c1"), 50);
}

// Point cells 1 apart have no dead zone, so the force is attraction times distance. A node moves
// only when its force is above 1, and ForceOfExactlyTheThresholdDoesNotMove pins the boundary
// value itself.
TEST(StdcellOptimizerTest, ForceMustExceedThreshold) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(0, 0).At(10, 50).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(0, 0).At(11, 50);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  EXPECT_EQ(opt.Iterate(1, 0.9, 0), 0);  // force 0.9
  EXPECT_EQ(opt.Iterate(1, 1.1, 0), 2);  // force 1.1
}

TEST(StdcellOptimizerTest, StepNeverBelowATenth) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(0, 0).At(10, 50).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(0, 0).At(12, 50);
  g.Node("c2", "STDCELL").Size(0, 0).At(60, 50).Drives({"c3"});
  g.Node("c3", "STDCELL").Size(0, 0).At(100, 50);
  auto cost = MakeCost(g, 200, 100);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  // Forces 2 and 40: c = 40, so the small pair would step 0.05; it steps
  // a / 10 = 0.1 instead. The big pair steps the full 1.
  EXPECT_EQ(opt.Iterate(1, 1, 0), 4);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c0"), 10.1);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c1"), 11.9);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c2"), 61);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c3"), 99);
}

TEST(StdcellOptimizerTest, CanvasEdgeStopsAStep) {
  NetlistGraphBuilder g;
  // Half the wide cell's width is 5, so its centre must stay above x = 5 for its left edge to
  // remain on the canvas.
  g.Node("wide", "STDCELL").Size(10, 1).At(6, 50);
  g.Node("c1", "STDCELL").Size(0, 0).At(0, 50).Drives({"wide"});
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  // The wide cell is pulled left by 2; 6 - 2 = 4 is not above 5, so it
  // stays. The small cell moves right.
  EXPECT_EQ(opt.Iterate(2, 2, 0), 1);
  EXPECT_EQ(OptX(opt, *cost, "wide"), 6);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c1"), 2);
}

TEST(StdcellOptimizerTest, AreaScaledMovesAndLogWeights) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(2, 2).At(10, 50).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(2, 2).At(20, 50);
  // d0 drives d1, which lies 0.5 away, with net weight 9. Without log weights the pull is
  // therefore 9 x 0.5 = 4.5.
  g.Node("d0", "STDCELL").Size(0, 0).At(10, 80).Drives({"d1"}).Float("weight", 9);
  g.Node("d1", "STDCELL").Size(0, 0).At(10.5, 80);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);

  StdcellOptimizerOptions options = KeepAndMoveCells();
  options.area_scaled_moves = true;
  opt.StartCall(options);
  // c0/c1: force 8 = c; step 8 / 8 / area 4 x 1 = 0.25. d0/d1 (area 0):
  // force 4.5, step divided by 0 never lands inside the canvas.
  opt.Iterate(1, 1, 0);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c0"), 10.25);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c1"), 19.75);
  EXPECT_EQ(OptX(opt, *cost, "d0"), 10);

  // Weight 9 as log10(10) = 1: force 0.5 on d0/d1, below the threshold.
  options.area_scaled_moves = false;
  options.log_weights = true;
  // StartCall is repeated so that the changed flags apply to the next Iterate.
  opt.StartCall(options);
  opt.Iterate(1, 1, 0);
  EXPECT_EQ(OptX(opt, *cost, "d0"), 10);
  EXPECT_EQ(OptX(opt, *cost, "d1"), 10.5);
  // Plain weight 9: force 4.5, d0 moves.
  options.log_weights = false;
  opt.StartCall(options);
  opt.Iterate(1, 1, 0);
  EXPECT_GT(OptX(opt, *cost, "d0"), 10);
}

// f0/f1's force of 20 sets c. If a force of exactly 1 were enough, e0/e1 would step max(1 / 20,
// 0.1) = 0.1; instead they stay at 10 and 11.
TEST(StdcellOptimizerTest, ForceOfExactlyTheThresholdDoesNotMove) {
  NetlistGraphBuilder g;
  g.Node("e0", "STDCELL").Size(0, 0).At(10, 30).Drives({"e1"});
  g.Node("e1", "STDCELL").Size(0, 0).At(11, 30);
  g.Node("f0", "STDCELL").Size(0, 0).At(10, 60).Drives({"f1"});
  g.Node("f1", "STDCELL").Size(0, 0).At(30, 60);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  // e0/e1 feel a force of exactly 1.0, f0/f1 one of 20: only f0/f1 move.
  EXPECT_EQ(opt.Iterate(1, 1, 0), 2);
  EXPECT_EQ(OptX(opt, *cost, "e0"), 10);
  EXPECT_EQ(OptX(opt, *cost, "e1"), 11);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "f0"), 11);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "f1"), 29);
}

TEST(StdcellOptimizerTest, StepThatEndsOnTheCanvasEdgeIsNotTaken) {
  NetlistGraphBuilder g;
  // "left" (4 wide) is pulled to x = 2 = half its width, "right" to
  // x = 98, whose edge is exactly the canvas width: neither step is taken.
  // The point cells pulling them move.
  g.Node("left", "STDCELL").Size(4, 4).At(4, 20);
  g.Node("l", "STDCELL").Size(0, 0).At(0, 20).Drives({"left"});
  g.Node("right", "STDCELL").Size(4, 4).At(96, 70);
  g.Node("r", "STDCELL").Size(0, 0).At(100, 70).Drives({"right"});
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  // Each point cell lies 4 from its wide partner, feels force 4 and steps the full 2. The wide
  // cells would also step 2 and end with an edge exactly on 0 or 100, so only 2 nodes move.
  EXPECT_EQ(opt.Iterate(2, 1, 0), 2);
  EXPECT_EQ(OptX(opt, *cost, "left"), 4);
  EXPECT_EQ(OptX(opt, *cost, "right"), 96);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "l"), 2);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "r"), 98);
}

TEST(StdcellOptimizerTest, ForcesAreScaledPerAxisOverMovableNodesOnly) {
  {
    // The largest x force is 40 and the largest y force 2: each axis is
    // scaled by its own, so the y pair takes full steps too.
    NetlistGraphBuilder g;
    g.Node("a0", "STDCELL").Size(0, 0).At(10, 50).Drives({"a1"});
    g.Node("a1", "STDCELL").Size(0, 0).At(50, 50);
    g.Node("b0", "STDCELL").Size(0, 0).At(80, 10).Drives({"b1"});
    g.Node("b1", "STDCELL").Size(0, 0).At(80, 12);
    auto cost = MakeCost(g);
    StdcellOptimizer opt(*cost, true);
    opt.StartCall(KeepAndMoveCells());
    EXPECT_EQ(opt.Iterate(1, 1, 0), 4);
    EXPECT_DOUBLE_EQ(OptX(opt, *cost, "a0"), 11);
    EXPECT_DOUBLE_EQ(OptX(opt, *cost, "a1"), 49);
    EXPECT_DOUBLE_EQ(OptY(opt, *cost, "b0"), 11);
    EXPECT_DOUBLE_EQ(OptY(opt, *cost, "b1"), 11);
  }
  {
    // A port pulled by four cells gathers a force of 40, but it does not
    // move and does not scale the cells' steps (10 each).
    NetlistGraphBuilder g;
    g.Node("hub", "PORT").At(50, 80).Drives({"h0", "h1", "h2", "h3"});
    for (const char* name : {"h0", "h1", "h2", "h3"}) {
      g.Node(name, "STDCELL").Size(0, 0).At(60, 80);
    }
    auto cost = MakeCost(g);
    StdcellOptimizer opt(*cost, true);
    opt.StartCall(KeepAndMoveCells());
    EXPECT_EQ(opt.Iterate(1, 1, 0), 4);
    // The hub is node 0, the first node added. -40 is four pulls of 10 toward the cells at x = 60.
    EXPECT_DOUBLE_EQ(opt.nodes()[0].force_x, -40);
    EXPECT_EQ(OptX(opt, *cost, "hub"), 50);
    for (const char* name : {"h0", "h1", "h2", "h3"}) {
      EXPECT_DOUBLE_EQ(OptX(opt, *cost, name), 59) << name;
    }
  }
}

// port_attraction_factor scales the pull on a net driven by a port. Factor 0 removes the force
// entirely. Factor 0.5 turns the 10-unit gap into force 5, which is above 1, so c0 steps the full
// 1 toward the port while the port itself stays put.
TEST(StdcellOptimizerTest, PortAttractionFactor) {
  NetlistGraphBuilder g;
  g.Node("p", "PORT").At(0, 50).Drives({"c0"});
  g.Node("c0", "STDCELL").Size(0, 0).At(10, 50);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  StdcellOptimizerOptions options = KeepAndMoveCells();
  options.port_attraction_factor = 0;
  opt.StartCall(options);
  EXPECT_EQ(opt.Iterate(1, 1, 0), 0);
  options.port_attraction_factor = 0.5;
  opt.StartCall(options);
  EXPECT_EQ(opt.Iterate(1, 1, 0), 1);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c0"), 9);
  EXPECT_EQ(OptX(opt, *cost, "p"), 0);
}

// A macro pin hands its pull to its owning macro. Grp_0 is movable under move_stdcells. The pin at
// offset 0 sits at x = 50, 40 from c0, so the macro and c0 each step 1 toward the other, and the
// count is 2.
TEST(StdcellOptimizerTest, PinOfMovableMacroPullsTheMacro) {
  NetlistGraphBuilder g;
  g.Node("Grp_0", "MACRO").Size(2, 2).At(50, 50);
  g.Node("pin", "MACRO_PIN").Text("macro_name", "Grp_0").Offset(0, 0).Drives({"c0"});
  g.Node("c0", "STDCELL").Size(0, 0).At(10, 50);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  EXPECT_EQ(opt.Iterate(1, 1, 0), 2);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "Grp_0"), 49);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "c0"), 11);
}

// Two macros on the same spot give no direction to push along. With repulsion 5 and step 1, the
// lower index moves by (-1, -1) and the other by (+1, +1). move_hard_macros makes the non-Grp
// macros movable.
TEST(StdcellOptimizerRepulsionTest, CoincidentMacrosSplitByIndex) {
  NetlistGraphBuilder g;
  g.Node("m0", "MACRO").Size(4, 4).At(50, 50);
  g.Node("m1", "MACRO").Size(4, 4).At(50, 50);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  StdcellOptimizerOptions options;
  options.keep_positions = true;
  options.move_hard_macros = true;
  opt.StartCall(options);
  EXPECT_EQ(opt.Iterate(1, 0, 5), 2);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "m0"), 49);
  EXPECT_DOUBLE_EQ(OptY(opt, *cost, "m0"), 49);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "m1"), 51);
  EXPECT_DOUBLE_EQ(OptY(opt, *cost, "m1"), 51);
}

// m0 and m1 are 4 wide and 1 apart, so they overlap. They are pushed apart along x only, one full
// step each. m2 and m3 are exactly 4 apart and feel nothing.
TEST(StdcellOptimizerRepulsionTest, OverlappingMacrosPushApart) {
  NetlistGraphBuilder g;
  g.Node("m0", "MACRO").Size(4, 4).At(50, 50);
  g.Node("m1", "MACRO").Size(4, 4).At(51, 50);
  g.Node("m2", "MACRO").Size(4, 4).At(80, 50);
  g.Node("m3", "MACRO").Size(4, 4).At(84, 50);  // touching, not overlapping
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  StdcellOptimizerOptions options;
  options.keep_positions = true;
  options.move_hard_macros = true;
  opt.StartCall(options);
  EXPECT_EQ(opt.Iterate(1, 0, 5), 2);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "m0"), 49);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "m1"), 52);
  EXPECT_EQ(OptY(opt, *cost, "m0"), 50);
  EXPECT_EQ(OptX(opt, *cost, "m2"), 80);
}

// Without move_hard_macros, m0 keeps its place. Only the soft macro Grp_0 steps right, from 51 to
// 52, so Iterate reports 1.
TEST(StdcellOptimizerRepulsionTest, FixedMacroPushesOnlyTheMovableOne) {
  NetlistGraphBuilder g;
  g.Node("m0", "MACRO").Size(4, 4).At(50, 50);
  g.Node("Grp_0", "MACRO").Size(4, 4).At(51, 50);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());  // soft macros move, hard macros do not
  EXPECT_EQ(opt.Iterate(1, 0, 5), 1);
  EXPECT_EQ(OptX(opt, *cost, "m0"), 50);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "Grp_0"), 52);
}

TEST(StdcellOptimizerRepulsionTest, EachPairIsPushedOnce) {
  // Grp_a/Grp_b are both movable: only the lower index visits the pair.
  // Grp_c overlaps the hard macro m, which does not move and is never the
  // visiting end. Every movable macro feels 5, so each steps the full 1;
  // a pair pushed twice would double some forces and halve the other steps.
  NetlistGraphBuilder g;
  g.Node("Grp_a", "MACRO").Size(4, 4).At(20, 20);
  g.Node("Grp_b", "MACRO").Size(4, 4).At(21, 20);
  g.Node("Grp_c", "MACRO").Size(4, 4).At(70, 20);
  g.Node("m", "MACRO").Size(4, 4).At(71, 20);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  EXPECT_EQ(opt.Iterate(1, 0, 5), 3);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "Grp_a"), 19);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "Grp_b"), 22);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "Grp_c"), 69);
  EXPECT_EQ(OptX(opt, *cost, "m"), 71);
  EXPECT_EQ(OptY(opt, *cost, "Grp_c"), 20);
}

// Next to a fixed hard macro on the same spot, the soft macro's direction follows insertion order.
// It ends at (49, 49) when added first and at (51, 51) when added second.
TEST(StdcellOptimizerRepulsionTest, CoincidentWithAFixedMacroDependsOnTheOrder) {
  // The push (k_r, k_r) of coincident macros is negated only when the
  // movable one has the lower index.
  for (const bool soft_first : {false, true}) {
    SCOPED_TRACE(soft_first ? "soft macro first" : "hard macro first");
    NetlistGraphBuilder g;
    if (!soft_first) g.Node("m", "MACRO").Size(4, 4).At(50, 50);
    g.Node("Grp_0", "MACRO").Size(4, 4).At(50, 50);
    if (soft_first) g.Node("m", "MACRO").Size(4, 4).At(50, 50);
    auto cost = MakeCost(g);
    StdcellOptimizer opt(*cost, true);
    opt.StartCall(KeepAndMoveCells());
    EXPECT_EQ(opt.Iterate(1, 0, 5), 1);
    const double expected = soft_first ? 49 : 51;
    EXPECT_DOUBLE_EQ(OptX(opt, *cost, "Grp_0"), expected);
    EXPECT_DOUBLE_EQ(OptY(opt, *cost, "Grp_0"), expected);
    EXPECT_EQ(OptX(opt, *cost, "m"), 50);
  }
}

TEST(StdcellOptimizerRepulsionTest, HugeMacroRadiusIsClampedToTheGrid) {
  NetlistGraphBuilder g;
  g.Node("big", "MACRO").Size(1e30, 1e-25).At(50, 50);
  g.Node("m1", "MACRO").Size(4, 4).At(51, 50);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  EXPECT_EQ(opt.col_radius(), 10);  // 1e29 + 1 buckets would overflow
  EXPECT_EQ(opt.row_radius(), 1);   // 4 / 100 x 10 + 1, truncated
  StdcellOptimizerOptions options;
  options.keep_positions = true;
  options.move_hard_macros = true;
  opt.StartCall(options);
  // The pair overlaps; only m1 can step away (the big one never fits).
  EXPECT_EQ(opt.Iterate(1, 0, 5), 1);
  EXPECT_EQ(OptX(opt, *cost, "big"), 50);
  EXPECT_DOUBLE_EQ(OptX(opt, *cost, "m1"), 52);
}

// A movable cell without coordinates starts at the canvas centre even with keep_positions true.
// Optimize with no stages then writes (50, 50) back and marks it placed.
TEST(StdcellOptimizerUnplacedTest, MovableUnplacedStartsAtTheCentre) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(1, 1).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(1, 1).At(10, 10);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  EXPECT_EQ(OptX(opt, *cost, "c0"), 50);
  EXPECT_EQ(OptY(opt, *cost, "c0"), 50);
  EXPECT_EQ(OptX(opt, *cost, "c1"), 10);
  ASSERT_TRUE(opt.Optimize(KeepAndMoveCells()).ok());
  EXPECT_TRUE(cost->nodes()[0].IsPlaced());
  EXPECT_EQ(cost->nodes()[0].x, 50);
  EXPECT_EQ(cost->nodes()[0].y, 50);
}

// The port p and the hard macro m0, with its pin, have no coordinates and must add no force. The
// finite-force checks cover every node. Grp_0 at (3, 3) is not pushed by m0, and c0 is not pulled
// by p.
TEST(StdcellOptimizerUnplacedTest, UnplacedFixedEndsTakeNoPart) {
  NetlistGraphBuilder g;
  g.Node("p", "PORT").Drives({"c0"});                         // unplaced port
  g.Node("c0", "STDCELL").Size(1, 1).At(10, 10).Drives({"pin"});
  g.Node("m0", "MACRO").Size(4, 4);                           // unplaced hard macro
  g.Node("pin", "MACRO_PIN").Text("macro_name", "m0").Offset(1, 1);
  g.Node("Grp_0", "MACRO").Size(4, 4).At(3, 3);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, true);
  opt.StartCall(KeepAndMoveCells());
  EXPECT_EQ(opt.Iterate(1, 1, 5), 0);
  for (const OptimizerNode& node : opt.nodes()) {
    EXPECT_FALSE(std::isnan(node.force_x));
    EXPECT_FALSE(std::isnan(node.force_y));
    EXPECT_FALSE(std::isinf(node.force_x));
  }
  EXPECT_EQ(OptX(opt, *cost, "c0"), 10);
  EXPECT_EQ(OptX(opt, *cost, "Grp_0"), 3);
  ASSERT_TRUE(opt.Optimize(KeepAndMoveCells()).ok());
  EXPECT_FALSE(cost->nodes()[0].IsPlaced());
  EXPECT_FALSE(cost->nodes()[2].IsPlaced());
}

// Write-back returns the first error it meets. Cell a, at index 0, has already been written at the
// centre. The fixed cell f yields kInternal, and b after it keeps its old x of 30.
TEST(StdcellOptimizerTest, FinalPlacementStopsAtTheFirstFailure) {
  NetlistGraphBuilder g;
  g.Node("a", "STDCELL").Size(1, 1).At(20, 20);
  g.Node("f", "STDCELL").Size(1, 1).At(10, 10).Bool("fixed", true);
  g.Node("b", "STDCELL").Size(1, 1).At(30, 30);
  auto cost = MakeCost(g);
  StdcellOptimizer opt(*cost, false);
  StdcellOptimizerOptions options;
  options.move_stdcells = true;
  absl::Status status = opt.Optimize(options);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Cannot place fixed node: f");
  EXPECT_EQ(cost->nodes()[0].x, 50);  // placed before the failure
  EXPECT_EQ(cost->nodes()[1].x, 10);
  EXPECT_EQ(cost->nodes()[2].x, 30);  // not reached
}

TEST(StdcellOptimizerTest, LowersTheWirelengthOfASyntheticNetlist) {
  // Twelve chains of eight cells, scattered over the canvas by a fixed
  // pseudo-random sequence, with four corner ports driving chain heads, and
  // two overlapping soft macros.
  NetlistGraphBuilder g;
  uint32_t seed = 12345;
  auto next = [&seed]() {
    // This is a linear congruential step that wraps in uint32. (seed >> 8) % 9000 / 100 + 5 gives
    // coordinates from 5.00 to 94.99 in hundredths, inside the 100 x 100 canvas.
    seed = seed * 1103515245u + 12345u;
    return static_cast<float>((seed >> 8) % 9000) / 100.0f + 5.0f;
  };
  for (int chain = 0; chain < 12; ++chain) {
    for (int i = 0; i < 8; ++i) {
      g.Node(absl::StrCat("c", chain, "_", i), "STDCELL").Size(1, 1).At(next(), next());
      // Drives acts on the node just added, so cell i drives cell i + 1 of its chain and the last
      // cell drives nothing.
      if (i + 1 < 8) g.Drives({absl::StrCat("c", chain, "_", i + 1)});
    }
  }
  const float corners[4][2] = {{0, 0}, {100, 0}, {0, 100}, {100, 100}};
  for (int p = 0; p < 4; ++p) {
    g.Node(absl::StrCat("p", p), "PORT")
        .At(corners[p][0], corners[p][1])
        .Drives({absl::StrCat("c", p, "_0")});
  }
  // Grp_a also feeds chain 5, and Grp_b overlaps it, so repulsion 10 has work to do in each stage.
  g.Node("Grp_a", "MACRO").Size(10, 10).At(40, 40).Drives({"c5_3"});
  g.Node("Grp_b", "MACRO").Size(10, 10).At(42, 41);
  auto cost = MakeCost(g);
  // GetWirelength reads the cost object, so it sees optimised positions only after Optimize has
  // written them back.
  const double before = cost->GetWirelength();

  StdcellOptimizer opt(*cost, true);
  StdcellOptimizerOptions options = KeepAndMoveCells();
  const std::vector<int32_t> iterations = {30, 30, 30};
  const std::vector<double> steps = {4, 2, 1};
  const std::vector<double> attraction = {1, 5, 20};
  const std::vector<double> repulsion = {10, 10, 10};
  options.stage_iterations = iterations;
  options.stage_steps = steps;
  options.stage_attraction = attraction;
  options.stage_repulsion = repulsion;
  ASSERT_TRUE(opt.Optimize(options).ok());
  const double after = cost->GetWirelength();
  // The schedule runs three 30-iteration stages with steps shrinking 4, 2, 1 and attraction
  // growing 1, 5, 20. The test expects that to at least halve the wirelength.
  EXPECT_LT(after, 0.5 * before) << "before " << before << " after " << after;
  for (const NetlistNode& node : cost->nodes()) {
    EXPECT_TRUE(node.IsPlaced());
    EXPECT_TRUE(std::isfinite(node.x) && std::isfinite(node.y));
    EXPECT_GE(node.x, 0);
    EXPECT_LE(node.x, 100);
  }
}

// The first call passes an empty list beside a 3-iteration stage. It is refused with
// kInvalidArgument before any cell moves.
TEST(PlacementCostOptimizeStdcellsTest, RefusesShortListsAndKeepsTheOptimiser) {
  NetlistGraphBuilder g;
  g.Node("c0", "STDCELL").Size(1, 1).At(10, 10).Drives({"c1"});
  g.Node("c1", "STDCELL").Size(1, 1).At(20, 30);
  auto cost = MakeCost(g);
  absl::Status status = cost->OptimizeStdcells(false, true, false, false, false, 1.0,
                                               {3}, {}, {1}, {1});
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(cost->nodes()[0].x, 10);
  EXPECT_EQ(cost->nodes()[1].y, 30);

  const double before = cost->GetWirelength();
  ASSERT_TRUE(
      cost->OptimizeStdcells(true, true, false, false, false, 1.0, {5}, {1}, {1}, {0})
          .ok());
  EXPECT_LT(cost->GetWirelength(), before);

  // The optimiser made by the first call keeps the centre of the canvas it
  // saw then.
  ASSERT_TRUE(cost->SetCanvasSize(200, 200).ok());
  // Empty lists mean no stages. The false first flag restarts both cells at (50, 50), the centre
  // of the 100 x 100 canvas seen when the optimiser was made, not (100, 100).
  ASSERT_TRUE(cost->OptimizeStdcells(false, true, false, false, false, 1.0, {}, {}, {}, {})
                  .ok());
  EXPECT_EQ(cost->nodes()[0].x, 50);
  EXPECT_EQ(cost->nodes()[1].y, 50);
}

}  // namespace
}  // namespace veldrana
