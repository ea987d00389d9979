/*
 * Checks BuildMetaNetlist through graphs built in code or parsed from text. The first group of
 * tests pins down the exact INTERNAL message for each format error and the order in which checks
 * run, by giving graphs with two faults and expecting the earlier one. Two tests swap in a
 * capturing logger to check what is logged at ERROR, and that unconnected-node lines escape
 * netlist names. The remaining tests trace attributes, fan-out lists, interned ref names,
 * macro-pin nets with their rotated positions, ignored single pair members and orientation enum
 * names through the built model.
 */
#include "engine/netlist_builder.h"

#include <cmath>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/logger.h"
#include "base/logging.h"
#include "engine/node_geometry.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "engine/synthetic_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds everything one build produces, so each test can inspect a half-built model next to its
// status.
struct Model {
  std::vector<NetlistNode> nodes;
  MetaNetlistProto netlist;
  absl::Status status;
};

Model Build(const NetlistGraphBuilder& graph) {
  Model model;
  // The message is a plain object here rather than an ArenaNetlist; these inputs do not run out of
  // memory.
  model.status = BuildMetaNetlist(graph.graph(), &model.nodes, &model.netlist);
  return model;
}

TEST(BuildMetaNetlistTest, MetadataOnlyGivesEmptyModel) {
  NetlistGraphBuilder graph;
  // A metadata node gets no index and no entry, so the model is empty.
  graph.Node("__metadata__", "");
  Model model = Build(graph);
  ASSERT_TRUE(model.status.ok()) << model.status;
  EXPECT_THAT(model.nodes, IsEmpty());
  EXPECT_EQ(model.netlist.node_size(), 0);
  EXPECT_EQ(model.netlist.total_area(), 0.0);
  // Only the "" placeholder is interned, even with no nodes.
  EXPECT_THAT(model.netlist.ref_id_name_lookup(), ElementsAre(""));
}

// Each case is a graph in text form and the exact INTERNAL message it gives.
struct ErrorCase {
  const char* label;
  const char* graph;
  const char* message;
};

// Parameterized on ErrorCase; the third lambda argument of the instantiation below names each case
// by its label.
class BuildMetaNetlistErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BuildMetaNetlistErrorTest, FailsWithExactMessage) {
  // The text must parse, since value() is taken unchecked; every failure then comes from the
  // builder.
  Model model = Build(NetlistGraphBuilder::FromText(GetParam().graph).value());
  EXPECT_EQ(model.status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(model.status.message(), GetParam().message);
}

// The macros expand to attribute text joined by literal concatenation. T sets the type, WH a 1 by
// 1 size so the later size check does not fire first, TEXT any text attribute, and OFFSET a pin
// offset.
#define T(type) "attr { key: 'type' value { placeholder: '" type "' } } "
#define WH "attr { key: 'width' value { f: 1 } } attr { key: 'height' value { f: 1 } } "
#define TEXT(k, v) "attr { key: '" k "' value { placeholder: '" v "' } } "
#define OFFSET "attr { key: 'x_offset' value { f: 1 } } attr { key: 'y_offset' value { f: 1 } } "

// Expected messages are matched byte for byte, including missing separators such as "macrosa".
// Pairs of faults show the order of the checks. "ChecksInIndexOrder" reports p's missing offset
// rather than m's missing size because the per-node checks run in index order. "SizeBeforeWeight"
// reports the -inf height although the nan weight appears first in the text, because size is
// applied before weight.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildMetaNetlistErrorTest,
    ::testing::Values(
        ErrorCase{"EmptyName",
                  "node { name: '__metadata__' } node { name: 'a' " T("PORT") "} node { name: '' }",
                  "Node with no name found, index: 1"},
        ErrorCase{"DuplicateName", "node { name: 'a' " T("PORT") "} node { name: 'a' " T("PORT") "}",
                  "Node name not unique: a"},
        ErrorCase{"UnknownFanOut", "node { name: 'a' input: 'zz' " T("PORT") "}",
                  "Node name not found: zz"},
        ErrorCase{"MissingType", "node { name: 'a' }",
                  "Required attribute \"type\" not found for node: a"},
        ErrorCase{"TypeAsFloat", "node { name: 'a' attr { key: 'type' value { f: 2 } } }",
                  "Required attribute \"type\" not found for node: a"},
        ErrorCase{"UnknownType", "node { name: 'a' " T("Foo") "}", "Unknown type Foo for node: a"},
        ErrorCase{"OrientationOnStdCell",
                  "node { name: 'a' " T("STDCELL") WH TEXT("orientation", "N") "}",
                  "\"orientation\" attribute is only for macrosa"},
        ErrorCase{"UnknownOrientation", "node { name: 'm' " T("MACRO") WH TEXT("orientation", "Q") "}",
                  "Unknown orientation Q for node: m"},
        ErrorCase{"OffsetOnMacro", "node { name: 'm' " T("MACRO") WH OFFSET "}",
                  "\"x_offset\" and \"y_offset\" attributes are only for macro_pin'sm"},
        ErrorCase{"MacroNameOnStdCell",
                  "node { name: 'a' " T("STDCELL") WH TEXT("macro_name", "a") "}",
                  "\"macro_name\" attribute is only for macro_pins.a"},
        ErrorCase{"MacroNameNotFound",
                  "node { name: 'p' " T("MACRO_PIN") OFFSET TEXT("macro_name", "nope") "}",
                  "Macro node name not found: nope"},
        ErrorCase{"SideOnMacro", "node { name: 'm' " T("MACRO") WH TEXT("side", "TOP") "}",
                  "\"side\" attribute is only for ports"},
        ErrorCase{"UnknownSide", "node { name: 'p' " T("PORT") TEXT("side", "up") "}",
                  "Unknown side up for node: p"},
        ErrorCase{"AreaOnPort", "node { name: 'p' " T("PORT") TEXT("area", "0 0 1 1") "}",
                  "\"area\" attribute is only for macros or stdcells: p"},
        ErrorCase{"AreaNotNumber", "node { name: 'a' " T("STDCELL") WH TEXT("area", "0 0 x 1") "}",
                  "Failed to parse area attribute for node: a"},
        ErrorCase{"AreaNotFinite",
                  "node { name: 'a' " T("STDCELL") WH TEXT("area", "0 0 nan 1") "}",
                  "Non-finite value nan of \"area\" attribute for node: a"},
        ErrorCase{"AreaInfinite",
                  "node { name: 'a' " T("MACRO") WH TEXT("area", "0 -inf 1 1 2 2 3 3") "}",
                  "Non-finite value -inf of \"area\" attribute for node: a"},
        ErrorCase{"AreaFiveNumbers",
                  "node { name: 'a' " T("STDCELL") WH TEXT("area", "1 2 3 4 5") "}",
                  "Area attribute should be a list of bounding boxes and each bounding box is 4 "
                  "double values:  for node: a but got 1 2 3 4 5"},
        ErrorCase{"PinWithoutMacro", "node { name: 'p' " T("MACRO_PIN") OFFSET "}",
                  "Macro pin missing ref macro: p"},
        ErrorCase{"NoDimension", "node { name: 'a' " T("MACRO") "attr { key: 'width' value { f: 1 } } }",
                  "Width and/or height not defined for: a"},
        ErrorCase{"PinWithoutOffset",
                  "node { name: 'm' " T("MACRO") WH "} node { name: 'p' " T("MACRO_PIN")
                  TEXT("macro_name", "m") "}",
                  "Macro pin missing offset coords: p"},
        // Order of the checks: names first, then each node's fan-outs and
        // attributes in the order they are applied, then the nets, then the
        // per-node checks in index order.
        ErrorCase{"NamesBeforeNodes",
                  "node { name: 'a' " T("Foo") "} node { name: 'a' " T("PORT") "}",
                  "Node name not unique: a"},
        ErrorCase{"FanOutsBeforeType", "node { name: 'a' input: 'zz' }",
                  "Node name not found: zz"},
        ErrorCase{"TypeBeforeOrientation",
                  "node { name: 'a' " T("Foo") TEXT("orientation", "N") "}",
                  "Unknown type Foo for node: a"},
        ErrorCase{"OrientationBeforeOffset",
                  "node { name: 'a' " T("STDCELL") WH OFFSET TEXT("orientation", "N") "}",
                  "\"orientation\" attribute is only for macrosa"},
        ErrorCase{"OffsetBeforeMacroName",
                  "node { name: 'm' " T("MACRO") WH OFFSET TEXT("macro_name", "m") "}",
                  "\"x_offset\" and \"y_offset\" attributes are only for macro_pin'sm"},
        ErrorCase{"MacroNameBeforeSide",
                  "node { name: 'a' " T("STDCELL") WH TEXT("side", "TOP") TEXT("macro_name", "a") "}",
                  "\"macro_name\" attribute is only for macro_pins.a"},
        ErrorCase{"SideBeforeArea",
                  "node { name: 'm' " T("MACRO") WH TEXT("area", "1 2 3") TEXT("side", "TOP") "}",
                  "\"side\" attribute is only for ports"},
        ErrorCase{"AttributesBeforeNets",
                  "node { name: 'p' " T("MACRO_PIN") OFFSET TEXT("area", "0 0 1 1") "}",
                  "\"area\" attribute is only for macros or stdcells: p"},
        ErrorCase{"EveryNodeBeforeNets",
                  "node { name: 'p' " T("MACRO_PIN") OFFSET "} node { name: 'b' " T("Foo") "}",
                  "Unknown type Foo for node: b"},
        ErrorCase{"NetsBeforeChecks",
                  "node { name: 'c' " T("STDCELL") "} node { name: 'p' " T("MACRO_PIN") OFFSET "}",
                  "Macro pin missing ref macro: p"},
        // Geometry is checked where its attribute is applied: the location,
        // then the pin offset (after the node type allows one), the size,
        // and last the weight.
        ErrorCase{"LocationBeforeSize",
                  "node { name: 'a' " T("STDCELL")
                  "attr { key: 'x' value { f: 1 } } attr { key: 'y' value { f: nan } } "
                  "attr { key: 'width' value { f: -1 } } attr { key: 'height' value { f: 1 } } }",
                  "Non-finite value nan of \"y\" attribute for node: a"},
        ErrorCase{"OffsetOnlyForPinsBeforeItsValue",
                  "node { name: 'm' " T("MACRO") WH
                  "attr { key: 'x_offset' value { f: inf } } attr { key: 'y_offset' value { f: 0 } } }",
                  "\"x_offset\" and \"y_offset\" attributes are only for macro_pin'sm"},
        ErrorCase{"SizeBeforeWeight",
                  "node { name: 'a' " T("MACRO") "attr { key: 'weight' value { f: nan } } "
                  "attr { key: 'width' value { f: 2 } } attr { key: 'height' value { f: -inf } } }",
                  "Non-finite value -inf of \"height\" attribute for node: a"},
        ErrorCase{"ChecksInIndexOrder",
                  "node { name: 'p' " T("MACRO_PIN") TEXT("macro_name", "m") "} "
                  "node { name: 'm' " T("MACRO") "}",
                  "Macro pin missing offset coords: p"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.label; });

#undef T
#undef WH
#undef TEXT
#undef OFFSET

// Collects the lines handed to it.
class CapturingLogger : public base_logging::Logger {
 public:
  // Stores each line exactly as the log hands it over, with its prefix and trailing newline.
  void Write(bool, int64_t, const char* message, uint32_t length) override {
    lines_.emplace_back(message, length);
  }
  void Flush() override {}
  // Reports no stored size; nothing here reads it.
  uint32_t LogSize() override { return 0; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Every failure is logged at ERROR first; three log texts differ from the
// status message.
TEST(BuildMetaNetlistTest, FailuresAreLoggedAtError) {
  // The expected endings are the log texts, which for the offset and area-type cases differ from
  // the status messages checked above.
  struct Case {
    const char* graph;
    const char* logged;
  } cases[] = {
      {"node { name: 'm' attr { key: 'type' value { placeholder: 'MACRO' } } "
       "attr { key: 'x_offset' value { f: 1 } } attr { key: 'y_offset' value { f: 1 } } }",
       "] \"x_offset\" and \"y_offset\" attributes are only for macro_pin's.m\n"},
      {"node { name: 'p' attr { key: 'type' value { placeholder: 'PORT' } } "
       "attr { key: 'area' value { placeholder: '0 0 1 1' } } }",
       "] \"area\" attribute is only for macros or stdcellsp\n"},
      {"node { name: 'a' attr { key: 'type' value { placeholder: 'STDCELL' } } "
       "attr { key: 'area' value { placeholder: '1 2 3' } } }",
       "] Area attribute should be a list of bounding boxes and each bounding box is 4 "
       "double values:  for node: a but got 1 2 3\n"},
      {"node { name: 'a' input: 'zz' }", "] Node name not found: zz\n"},
  };
  for (const Case& c : cases) {
    CapturingLogger logger;
    base_logging::Logger* previous = base_logging::GetLoggerForSeverity(base_logging::ERROR, false);
    // Captures only ERROR lines during this build; the previous logger is restored right after it.
    base_logging::SetLoggerForSeverity(base_logging::ERROR, &logger);
    base_logging::GetLoggerForSeverity(base_logging::ERROR, false);  // kept by this test
    Model model = Build(NetlistGraphBuilder::FromText(c.graph).value());
    base_logging::SetLoggerForSeverity(base_logging::ERROR, previous);
    EXPECT_FALSE(model.status.ok());
    // One failure logs exactly one line.
    ASSERT_EQ(logger.lines().size(), 1u) << c.graph;
    // The line starts with the severity letter, here E for ERROR.
    EXPECT_EQ(logger.lines()[0][0], 'E');
    // Matches only the end of the line, after the "] " that closes the prefix, since the prefix
    // carries a time and a source location.
    EXPECT_THAT(logger.lines()[0], ::testing::EndsWith(c.logged));
  }
}

// Node names come from the netlist file. The verbose line of an unconnected
// node escapes its name (base/log_escape.h): a name that holds a newline and
// a log line's prefix, a carriage return, a terminal escape, a C1 control or
// a tab leaves one line, without any control character.
TEST(BuildMetaNetlistTest, UnconnectedNodeLineEscapesTheName) {
  // FlagSaver restores the verbosity when the test ends. Verbosity 2 is what lets the
  // unconnected-node lines through.
  absl::FlagSaver flags;
  absl::SetFlag(&FLAGS_v, 2);
  struct Case {
    std::string name;
    std::string logged;
  } cases[] = {
      {"a\nI0101 00:00:00.000000 1 forged.cc:1] forged line",
       "a\\nI0101 00:00:00.000000 1 forged.cc:1] forged line"},
      {"b\rc", "b\\rc"},
      {"d\x1b[2Je", "d\\x1b[2Je"},
      {"f\xc2\x85g", "f\\xc2\\x85g"},
      {"h\ti", "h\\ti"},
  };
  NetlistGraphBuilder graph;
  graph.Node("__metadata__", "");
  // Ports without inputs or fan-outs are unconnected, so each case produces one verbose line.
  for (const Case& c : cases) graph.Node(c.name, "PORT");  // unconnected

  CapturingLogger logger;
  base_logging::Logger* previous = base_logging::GetLoggerForSeverity(base_logging::INFO, false);
  // Verbose lines arrive at INFO severity, so they go to this logger.
  base_logging::SetLoggerForSeverity(base_logging::INFO, &logger);
  base_logging::GetLoggerForSeverity(base_logging::INFO, false);  // kept by this test
  Model model = Build(graph);
  base_logging::SetLoggerForSeverity(base_logging::INFO, previous);
  ASSERT_TRUE(model.status.ok()) << model.status;

  std::vector<std::string> lines;
  for (const std::string& line : logger.lines()) {
    // The build also logs the total area and node count at INFO, so only the unconnected-node
    // lines are kept.
    if (line.find("Unconnected node found: ") != std::string::npos) lines.push_back(line);
  }
  // One line per case, in graph order, which is the order the checks visit nodes.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].logged);
    EXPECT_EQ(lines[i][0], 'I');
    EXPECT_THAT(lines[i],
                ::testing::EndsWith("] Unconnected node found: " + cases[i].logged + "\n"));
    // One line, and nothing a terminal would act on.
    EXPECT_EQ(lines[i].find('\n'), lines[i].size() - 1);
    EXPECT_EQ(lines[i].find_first_of("\r\t\x1b"), std::string::npos);
    // The two-byte sequence from the fourth case must not survive as raw bytes.
    EXPECT_EQ(lines[i].find("\xc2\x85"), std::string::npos);
  }
}

TEST(BuildMetaNetlistTest, NodesAttributesAndLists) {
  NetlistGraphBuilder graph;
  graph.Node("__metadata__", "");
  // a drives b, b and a: the repeated b is dropped and the self-drive is kept, giving fan-outs [1,
  // 0].
  graph.Node("a", "STDCELL")
      .Size(2, 3)
      .Drives({"b", "b", "a"})  // repeat dropped, self kept
      .Float("x", 0.1f)         // no "y": stays unplaced
      .Text("ref_name", "cellA")
      .Text("power_domain", "PD1");
  // b gets input [0] from a, weight 2.5 overriding the default, and the second interned ref name,
  // id 2.
  graph
      .Node("b", "stdcell")  // type is case-insensitive
      .Size(1, 1)
      .At(0.1f, 2)
      .Float("weight", 2.5f)
      .Bool("fixed", true)
      .Text("ref_name", "cellB");
  // Reuses "cellA", so it shares id 1. The area text has extra spaces and gives two rectangles.
  graph.Node("Grp_1", "MACRO")
      .Size(4, 4)
      .Text("ref_name", "cellA")
      .Text("area", " 0 0  10 10 20 20 30 30");
  // Lower-case "grp_" makes this a hard macro. "r90" upper-cases to R90, an alias of W. An empty
  // area adds nothing, so no constraint exists.
  graph.Node("grp_2", "MACRO").Size(1, 1).Text("orientation", "r90").Text("area", "");
  graph.Node("p", "PORT").Text("ref_name", "ignored");
  // A second metadata node in the middle is skipped too, so q still gets index 5.
  graph.Node("__metadata__", "");  // every metadata node is skipped
  graph.Node("q", "PORT");
  graph.Text("side", "top");

  Model model = Build(graph);
  ASSERT_TRUE(model.status.ok()) << model.status;
  const MetaNetlistProto& netlist = model.netlist;
  ASSERT_EQ(model.nodes.size(), 6u);
  EXPECT_THAT(netlist.id_name_lookup(), ElementsAre("a", "b", "Grp_1", "grp_2", "p", "q"));
  // Metadata nodes take no index, so q is 5 although it is the eighth NodeDef.
  EXPECT_EQ(netlist.name_map().at("q"), 5);
  EXPECT_THAT(netlist.macro_indices(), ElementsAre(2, 3));
  EXPECT_THAT(netlist.port_indices(), ElementsAre(4, 5));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(model.nodes[i].id, i);
    EXPECT_EQ(model.nodes[i].netlist_entry, &netlist.node(i));
  }

  const NetlistNode& na = model.nodes[0];
  EXPECT_THAT(na.fan_outs, ElementsAre(1, 0));
  // Only "x" was given, so the location pair was ignored.
  EXPECT_FALSE(na.IsPlaced());
  EXPECT_EQ(na.netlist_entry->weight(), 1.0);
  EXPECT_EQ(na.netlist_entry->ref_node_id(), 1);
  EXPECT_EQ(na.netlist_entry->power_domain(), "PD1");
  EXPECT_THAT(na.netlist_entry->input_indices(), ElementsAre(0));  // drives itself

  const NetlistNode& nb = model.nodes[1];
  EXPECT_EQ(nb.type, NetlistNodeProto::STDCELL);
  EXPECT_EQ(nb.x, static_cast<double>(0.1f));
  EXPECT_EQ(nb.y, 2.0);
  EXPECT_TRUE(nb.fixed);
  EXPECT_EQ(nb.netlist_entry->weight(), 2.5);
  EXPECT_EQ(nb.netlist_entry->ref_node_id(), 2);
  EXPECT_THAT(nb.netlist_entry->input_indices(), ElementsAre(0));

  const NetlistNode& ns = model.nodes[2];
  EXPECT_TRUE(ns.IsSoftMacro());
  EXPECT_EQ(ns.netlist_entry->ref_node_id(), 1);  // shares "cellA"
  ASSERT_EQ(ns.netlist_entry->constraint().areas_size(), 2);
  EXPECT_EQ(ns.netlist_entry->constraint().areas(1).x_ll(), 20);
  EXPECT_EQ(ns.netlist_entry->constraint().areas(1).y_ur(), 30);

  const NetlistNode& nh = model.nodes[3];
  EXPECT_TRUE(nh.IsHardMacro());
  EXPECT_EQ(nh.netlist_entry->orientation(), NetlistNodeProto::W);
  EXPECT_FALSE(nh.netlist_entry->has_constraint());
  EXPECT_EQ(nh.netlist_entry->ref_node_id(), -1);

  EXPECT_EQ(model.nodes[4].netlist_entry->ref_node_id(), -1);  // ref_name ignored for ports
  EXPECT_FALSE(model.nodes[4].netlist_entry->has_constraint());
  EXPECT_EQ(model.nodes[5].netlist_entry->constraint().side(), Constraint::TOP);

  EXPECT_THAT(netlist.ref_id_name_lookup(), ElementsAre("", "cellA", "cellB"));
  // Ports have no size: 2*3 + 1*1 + 4*4 + 1*1 = 24.
  EXPECT_EQ(netlist.total_area(), 2 * 3 + 1 + 16 + 1);
  // The builder leaves the canvas and source file names unset.
  EXPECT_FALSE(netlist.has_canvas());
  EXPECT_EQ(netlist.source_filenames(), "");
}

TEST(BuildMetaNetlistTest, MacroPinsJoinTheirMacroAndArePlaced) {
  NetlistGraphBuilder graph;
  // m sits at (50, 50) with orientation E. It is placed and connected, so its pins are positioned
  // while the model is built.
  graph.Node("m", "MACRO").Size(10, 4).At(50, 50).Text("orientation", "E");
  // A pin with a fan-out is a driving pin and joins m's fan-outs.
  graph.Node("m/out", "MACRO_PIN").Text("macro_name", "m").Offset(2, 1).Drives({"c"});
  // A pin without fan-outs is idle and joins m's inputs; c later drives it as well.
  graph.Node("m/in", "MACRO_PIN").Text("macro_name", "m").Offset(-3, 0.5);
  graph.Node("c", "STDCELL").Size(1, 1).Drives({"m/in"});
  graph.Node("lone", "MACRO").Size(2, 2).At(1, 1);
  // A pin may name any node as its macro; here a standard cell.
  graph.Node("c/pin", "MACRO_PIN").Text("macro_name", "c").Offset(1, 1);

  Model model = Build(graph);
  ASSERT_TRUE(model.status.ok()) << model.status;
  const auto& nodes = model.nodes;
  EXPECT_THAT(nodes[0].fan_outs, ElementsAre(1));  // driving pin
  EXPECT_THAT(nodes[0].netlist_entry->input_indices(), ElementsAre(2));  // idle pin
  EXPECT_THAT(nodes[2].netlist_entry->input_indices(), ElementsAre(3));
  // Pin offsets turned by E: (ox, oy) -> (oy, -ox).
  EXPECT_EQ(nodes[1].x, 51);
  EXPECT_EQ(nodes[1].y, 48);
  EXPECT_EQ(nodes[2].x, 50.5);
  EXPECT_EQ(nodes[2].y, 53);
  // "c" sinks the net of m/out and got the pin "c/pin" as an idle pin.
  EXPECT_THAT(nodes[3].netlist_entry->input_indices(), ElementsAre(1, 5));
  // Pins are positioned only for macros, so the pin on the standard cell keeps no location.
  EXPECT_FALSE(nodes[5].IsPlaced());
  EXPECT_EQ(nodes[5].netlist_entry->ref_node_id(), 3);
  // lone has no pins and no nets, so it is unconnected, but its own location still stands.
  EXPECT_TRUE(nodes[4].IsPlaced());
}

TEST(BuildMetaNetlistTest, SingleMemberOfPairIsIgnored) {
  NetlistGraphBuilder graph;
  // With x_offset alone the pair is ignored, so the pin only fails at the final checks for missing
  // offset coordinates. Its macro_name names itself, which resolves.
  graph.Node("p", "MACRO_PIN").Text("macro_name", "p").Float("x_offset", 1);  // no y_offset
  Model model = Build(graph);
  EXPECT_EQ(model.status.message(), "Macro pin missing offset coords: p");

  // Ignored, a lone member is not checked either.
  NetlistGraphBuilder lone;
  // A lone x is not checked, so even NaN passes, and the node stays unplaced.
  lone.Node("q", "PORT").Float("x", std::nanf(""));
  model = Build(lone);
  ASSERT_TRUE(model.status.ok()) << model.status;
  EXPECT_FALSE(model.nodes[0].IsPlaced());
}

TEST(BuildMetaNetlistTest, OrientationEnumNames) {
  const auto* descriptor = NetlistNodeProto::Orientation_descriptor();
  // N, R0 and NORMAL are aliases of the same value 0; lookup by number gives the first declared
  // name.
  for (const char* name : {"N", "R0", "NORMAL"}) {
    ASSERT_NE(descriptor->FindValueByName(name), nullptr) << name;
    EXPECT_EQ(descriptor->FindValueByName(name)->number(), 0) << name;
  }
  EXPECT_EQ(descriptor->FindValueByNumber(0)->name(), "N");
  EXPECT_EQ(descriptor->FindValueByName("MXR90")->number(), 7);
  EXPECT_EQ(descriptor->FindValueByNumber(7)->name(), "FW");
  // Writing a value gives its first declared name; outside 0..7 none.
  const char* const kFirstNames[] = {"N", "FN", "S", "FS", "E", "FE", "W", "FW"};
  for (int value = 0; value < 8; ++value) {
    EXPECT_EQ(OrientationName(value), kFirstNames[value]) << value;
  }
  EXPECT_EQ(OrientationName(8), "");
  EXPECT_EQ(OrientationName(-1), "");

  NetlistNodeProto entry;
  EXPECT_FALSE(entry.has_dimension());
  // An untouched entry has weight 0; the 1.0 default in built models comes from the builder, which
  // always sets the weight.
  EXPECT_EQ(entry.weight(), 0.0);
  PlacementCostConfigProto config;
  EXPECT_FALSE(config.has_macro_bloat());
  EXPECT_FALSE(config.unbloat_soft_macros());
}

}  // namespace
}  // namespace veldrana
