// Creation of the cost object from netlist files and from a graph.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "cloud_storage/local_object_server.h"
#include "engine/object_store_test_util.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "file/base/path.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;

// Writes `contents` to a new file in the test's temporary directory and
// returns its path.
std::string WriteTempFile(const std::string& name, const std::string& contents) {
  const std::string path = absl::StrCat(::testing::TempDir(), "/", name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  CHECK(out.good()) << path;
  return path;
}

constexpr char kPartA[] = R"(
node {
  name: "a"
  input: "b"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 2 } }
  attr { key: "height" value { f: 3 } }
}
)";
constexpr char kPartB[] = R"(
node {
  name: "b"
  input: "a"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 1 } }
  attr { key: "height" value { f: 1 } }
}
)";

class CreateFromFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    part_a_ = WriteTempFile("part_a.pb.txt", kPartA);
    part_b_ = WriteTempFile("part_b.pb.txt", kPartB);
  }
  std::string part_a_, part_b_;
};

TEST_F(CreateFromFilesTest, SplitsListAndMergesFilesInOrder) {
  const std::string list = absl::StrCat(part_a_, ",,", part_b_, ", ");
  auto cost = PlacementCost::Create(list, {});
  ASSERT_TRUE(cost.ok()) << cost.status();
  EXPECT_EQ((*cost)->NumNodes(), 2);
  EXPECT_EQ((*cost)->GetNodeName(0), "a");
  EXPECT_EQ((*cost)->GetNodeName(1), "b");
  // The nodes refer to each other across the files.
  EXPECT_EQ((*cost)->nodes()[0].fan_outs[0], 1);
  EXPECT_EQ((*cost)->nodes()[1].fan_outs[0], 0);
  EXPECT_EQ((*cost)->GetSourceFilename(), list);
  EXPECT_EQ((*cost)->GetArea(), 7);
}

TEST_F(CreateFromFilesTest, EmptyListsAreNotFound) {
  for (const char* list : {"", ",", " , ,\t,\r\n", "\v"}) {
    auto cost = PlacementCost::Create(list, {});
    EXPECT_EQ(cost.status().code(), absl::StatusCode::kNotFound) << list;
    EXPECT_EQ(cost.status().message(), "Empty filename") << list;
  }
}

TEST_F(CreateFromFilesTest, BlanksAroundNamesAreKept) {
  // " <path>" names a different, missing local file.
  auto cost = PlacementCost::Create(absl::StrCat(part_a_, ", ", part_b_), {});
  EXPECT_EQ(cost.status().code(), absl::StatusCode::kNotFound);
  // The file layer's text names the file as it opened it: the blank kept,
  // runs of '/' collapsed.
  EXPECT_EQ(cost.status().message(),
            absl::StrCat("open failed for ", file::CanonicalName(absl::StrCat(" ", part_b_)),
                         ": No such file or directory"));
}

TEST_F(CreateFromFilesTest, SameFileTwiceRepeatsEveryNode) {
  auto cost = PlacementCost::Create(absl::StrCat(part_a_, ",", part_b_, ",", part_a_), {});
  EXPECT_EQ(cost.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(cost.status().message(), "Node name not unique: a");
}

TEST_F(CreateFromFilesTest, FailureInSecondFileIsReturned) {
  const std::string bad = WriteTempFile("bad.pb.txt", "node { name: \"x\" nonsense");
  auto cost = PlacementCost::Create(absl::StrCat(part_a_, ",", bad), {});
  EXPECT_EQ(cost.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(cost.status().message(), HasSubstr("GraphDef"));
  auto missing = PlacementCost::Create(absl::StrCat(part_a_, ",", part_a_, ".missing"), {});
  EXPECT_FALSE(missing.ok());
}

// The stop message of a load that failed names the file that could not be
// read; Create's own status stays the file layer's (commands reply it).
TEST_F(CreateFromFilesTest, NameUnreadNetlistFileNamesTheFileOnce) {
  const std::string directory = ::testing::TempDir();
  const std::string missing = part_a_ + ".missing";
  const std::string bad = WriteTempFile("bad_text.pb.txt", "node { name: \"x\" nonsense");
  const std::string missing_text = "open failed for " + file::CanonicalName(missing);
  const std::string inside_text =
      "open failed for " + file::CanonicalName(part_a_ + "/x.missing");
  struct Case {
    std::string files;
    std::string message;        // Create's own
    std::string named_message;  // after NameUnreadNetlistFile
  } cases[] = {
      {absl::StrCat(part_a_, ",", directory), "Open failed: Is a directory",
       absl::StrCat(directory, ": Open failed: Is a directory")},
      // Named already, as the file layer writes the name (canonical: the
      // temporary directory's name ends in '/', so these hold "//").
      {missing, absl::StrCat(missing_text, ": No such file or directory"),
       absl::StrCat(missing_text, ": No such file or directory")},
      {absl::StrCat(part_a_, "//./x.missing"), absl::StrCat(inside_text, ": Not a directory"),
       absl::StrCat(inside_text, ": Not a directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    const absl::Status status = PlacementCost::Create(c.files, {}).status();
    EXPECT_EQ(status.message(), c.message);
    const absl::Status named = PlacementCost::NameUnreadNetlistFile(status);
    EXPECT_EQ(named.code(), status.code());
    EXPECT_EQ(named.message(), c.named_message);
  }
  // The parser's text names no file either.
  const absl::Status parse = PlacementCost::Create(bad, {}).status();
  EXPECT_EQ(PlacementCost::NameUnreadNetlistFile(parse).message(),
            absl::StrCat(bad, ": ", parse.message()));
  // Failures that are not one file's, and success, stay as they are.
  for (const absl::Status& other : {PlacementCost::Create(",", {}).status(),
                                     PlacementCost::Create(part_a_ + "," + part_a_, {}).status(),
                                     absl::OkStatus()}) {
    EXPECT_EQ(PlacementCost::NameUnreadNetlistFile(other), other);
  }
}

// A name counts as named only in the forms the file layer and the readers
// write it in, not where it merely occurs in the message: "dir" is in "Is a
// directory", "1" in a parse error's "1:18".
TEST_F(CreateFromFilesTest, NameUnreadNetlistFileMatchesNamingFormsNotSubstrings) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  const std::string work = ::testing::TempDir() + "/naming_forms";
  ASSERT_EQ(std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "'").c_str()), 0);
  ASSERT_EQ(chdir(work.c_str()), 0);
  for (const char* directory : {"dir", "directory", "failed", "Is a"}) {
    ASSERT_EQ(mkdir(directory, 0755), 0) << directory;
  }
  for (const char* malformed : {"1", "GraphDef", "parse"}) {
    std::ofstream(malformed, std::ios::trunc) << "node { name: \"x\" nonsense";
  }
  ASSERT_EQ(symlink("/dev/null", "null"), 0);
  struct Case {
    std::string files;
    std::string named_message;  // after NameUnreadNetlistFile
  } cases[] = {
      {"dir", "dir: Open failed: Is a directory"},
      {"directory", "directory: Open failed: Is a directory"},
      {"failed", "failed: Open failed: Is a directory"},
      {"Is a", "Is a: Open failed: Is a directory"},
      {"./dir", "./dir: Open failed: Is a directory"},
      // Named by the file layer already, as given or canonical: kept.
      {"for", "open failed for for: No such file or directory"},
      {"open failed for", "open failed for open failed for: No such file or directory"},
      {".//for", absl::StrCat("open failed for ", file::CanonicalName(".//for"),
                              ": No such file or directory")},
      {"localhost:for", "open failed for for: No such file or directory"},
      // Named by the device check, as given.
      {"null", "Cannot read null: it is a character device"},
      // The parser names no file, whatever the name.
      {"1", ""},
      {"GraphDef", ""},
      {"parse", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    const absl::Status status = PlacementCost::Create(c.files, {}).status();
    ASSERT_FALSE(status.ok());
    const absl::Status named = PlacementCost::NameUnreadNetlistFile(status);
    EXPECT_EQ(named.code(), status.code());
    EXPECT_EQ(named.message(), c.named_message.empty()
                                   ? absl::StrCat(c.files, ": ", status.message())
                                   : c.named_message);
  }
  ASSERT_EQ(chdir(saved), 0);
}

// Every name is checked before the first file is read: a missing first
// file would otherwise fail first, with NOT_FOUND.
TEST_F(CreateFromFilesTest, NamesWithNulBytesAreRefusedBeforeAnyRead) {
  using std::string_literals::operator""s;
  auto cost = PlacementCost::Create(absl::StrCat(part_a_, ".missing,", part_b_, "\0x"s), {});
  EXPECT_EQ(cost.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(cost.status().message(),
            absl::StrCat("File name holds a NUL byte: ", part_b_, "\\000x"));
  auto object = PlacementCost::Create("kl://nets/a\0b"s, {});
  EXPECT_EQ(object.status().message(),
            std::string("File name holds a NUL byte: kl://nets/a\\000b"));
}

TEST_F(CreateFromFilesTest, ReadsObjectsOfTheObjectStore) {
  auto store = ScopedObjectStore::Start();
  ASSERT_TRUE(store.ok()) << store.status();
  (*store)->server().SetObject("nets", "part_a.pb.txt", kPartA);
  (*store)->server().SetObject("nets", "part_b.pb.txt", kPartB);

  // Objects and local files mix in one list.
  auto cost = PlacementCost::Create(
      absl::StrCat("kl://nets/part_a.pb.txt,", part_b_), {});
  ASSERT_TRUE(cost.ok()) << cost.status();
  EXPECT_EQ((*cost)->NumNodes(), 2);
  EXPECT_EQ((*cost)->nodes()[0].fan_outs[0], 1);

  // A missing object and a malformed name fail with the reader's status.
  auto missing = PlacementCost::Create("kl://nets/part_a.pb.txt,kl://nets/none", {});
  EXPECT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), HasSubstr("none"));
  auto malformed = PlacementCost::Create("kl://", {});
  EXPECT_FALSE(malformed.ok());
  EXPECT_FALSE(malformed.status().message().empty());
  ASSERT_EQ(unsetenv("KL_ENDPOINT"), 0);
}

TEST_F(CreateFromFilesTest, ObjectStoreWithoutEndpointFailsCleanly) {
  ASSERT_EQ(unsetenv("KL_ENDPOINT"), 0);
  auto object = PlacementCost::Create("kl://bucket/netlist.pb.txt", {});
  ASSERT_FALSE(object.ok());
  EXPECT_FALSE(object.status().message().empty());
  EXPECT_NE(object.status().message(), "Empty filename");
}

TEST_F(CreateFromFilesTest, LookalikeSchemesAreLocalPaths) {
  // A single slash after the colon: a relative local path.
  ASSERT_EQ(chdir(::testing::TempDir().c_str()), 0);
  ASSERT_EQ(std::system("mkdir -p kl:"), 0);
  std::ofstream("kl:/part", std::ios::trunc)
      << "node { name: 'solo' attr { key: 'type' value { placeholder: 'PORT' } } }";
  auto cost = PlacementCost::Create("kl:/part", {});
  ASSERT_TRUE(cost.ok()) << cost.status();
  EXPECT_EQ((*cost)->NumNodes(), 1);
  // Upper case: handed to the file layer, not to the object store, so it
  // fails differently from the object name it resembles.
  auto upper = PlacementCost::Create("KL://bucket/part", {});
  ASSERT_EQ(unsetenv("KL_ENDPOINT"), 0);
  auto object = PlacementCost::Create("kl://bucket/part", {});
  ASSERT_FALSE(upper.ok());
  ASSERT_FALSE(object.ok());
  EXPECT_NE(upper.status().message(), object.status().message());
}

TEST_F(CreateFromFilesTest, ExtraFieldsAndAttributeCasesCountAsAbsent) {
  // Written by a tool with a richer graph schema: an undeclared NodeDef field
  // and attribute values of undeclared cases.
  const std::string path = WriteTempFile("rich.pb.txt", R"(
node {
  name: "a"
  op: "Placeholder"
  experimental_debug_info { original_node_names: "orig_a" }
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 2 } }
  attr { key: "height" value { f: 2 } }
  attr { key: "weight" value { tensor { dtype: DT_FLOAT float_val: 3 } } }
  attr { key: "fixed" value { shape { dim { size: 1 } } } }
  attr { key: "x" value { f: 1 } }
  attr { key: "y" value { type: DT_INT32 } }
}
)");
  auto cost = PlacementCost::Create(path, {});
  ASSERT_TRUE(cost.ok()) << cost.status();
  const NetlistNode& node = (*cost)->nodes()[0];
  EXPECT_EQ(node.netlist_entry->weight(), 1.0);
  EXPECT_FALSE(node.fixed);
  EXPECT_FALSE(node.IsPlaced());  // "y" has no float value
}

TEST(CreateExampleTest, BundledExampleLoads) {
  const char* srcdir = std::getenv("TEST_SRCDIR");
  ASSERT_NE(srcdir, nullptr);
  auto cost = PlacementCost::Create(absl::StrCat(srcdir, "/testdata/example_netlist.pb.txt"), {});
  ASSERT_TRUE(cost.ok()) << cost.status();
  const PlacementCost& c = **cost;
  EXPECT_EQ(c.NumNodes(), 12);
  EXPECT_EQ(c.netlist().macro_indices_size(), 3);
  EXPECT_EQ(c.netlist().port_indices_size(), 2);
  EXPECT_EQ(c.GetArea(), 48 + 36 + 100 + 8);
  EXPECT_TRUE(c.nodes()[c.GetNodeIndex("Grp_0")].IsSoftMacro());
  // Pins sit at their macro plus offset.
  const NetlistNode& pin = c.nodes()[c.GetNodeIndex("M0/P0")];
  EXPECT_EQ(pin.x, 7);
  EXPECT_EQ(pin.y, 5);
  EXPECT_GT(c.GetWirelength(), 0);
}

// --- Creation from a graph: canvas and unbloating -----------------------------

TEST(CreateFromGraphTest, CanvasFromTotalArea) {
  struct Case {
    float area;
    double side;
  };
  for (const Case& c : {Case{0, 0.001}, Case{0.6f, std::sqrt(static_cast<double>(0.6f) / 0.6)},
                        Case{60, 10}}) {
    NetlistGraphBuilder graph;
    if (c.area > 0) graph.Node("a", "STDCELL").Size(c.area, 1);
    auto cost = PlacementCost::CreateFromGraph(graph.graph(), "f", {});
    ASSERT_TRUE(cost.ok()) << cost.status();
    EXPECT_THAT((*cost)->GetCanvasWidthHeight(), Pair(c.side, c.side)) << c.area;
    EXPECT_THAT((*cost)->GetGridNumColumnsRows(), Pair(10, 10));
    EXPECT_THAT((*cost)->GetCongestionGridNumColumnsRows(), Pair(10, 10));
    EXPECT_EQ((*cost)->placement_grid().num_cells(), 100);
    EXPECT_EQ((*cost)->congestion_grid().num_cells(), 100);
  }
}

TEST(CreateFromGraphTest, HugeAreaFailsCreation) {
  NetlistGraphBuilder graph;
  graph.Node("a", "STDCELL").Size(1e7f, 1e7f);
  auto cost = PlacementCost::CreateFromGraph(graph.graph(), "f", {});
  EXPECT_EQ(cost.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_THAT(cost.status().message(),
              HasSubstr("plc_cost_ptr->SetCanvasSize(one_side, one_side) is OK"));
  EXPECT_THAT(cost.status().message(), HasSubstr("should be between 0.001 and 1e+07."));
}

TEST(CreateFromGraphTest, NetlistErrorIsReturned) {
  NetlistGraphBuilder graph;
  graph.Node("a", "");
  auto cost = PlacementCost::CreateFromGraph(graph.graph(), "f", {});
  EXPECT_EQ(cost.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(cost.status().message(), "Required attribute \"type\" not found for node: a");
}

struct UnbloatCase {
  const char* label;
  bool resized;            // metadata reports hard macros resized
  int ratio_kind;          // 0 none, 1 float, 2 text
  float ratio;
  bool unbloat_soft;
  double hard_w, hard_h, soft_h;
};

void PrintTo(const UnbloatCase& c, std::ostream* os) { *os << c.label; }

class UnbloatTest : public ::testing::TestWithParam<UnbloatCase> {};

TEST_P(UnbloatTest, UndoesInPlaceBloating) {
  const UnbloatCase& c = GetParam();
  NetlistGraphBuilder graph;
  graph.Node("hard", "MACRO").Size(12, 13).At(20, 20);
  graph.Node("Grp_soft", "MACRO").Size(8, 8).At(8, 8);
  graph.Node("__metadata__", "");
  if (c.resized) graph.Text("hard_macros_resized_using_spacing_constraints", "true");
  if (c.ratio_kind == 1) graph.Float("soft_macro_area_bloating_ratio", c.ratio);
  if (c.ratio_kind == 2) graph.Text("soft_macro_area_bloating_ratio", "1.0");
  // A second metadata node is never read.
  graph.Node("__metadata__", "").Float("soft_macro_area_bloating_ratio", 8);

  PlacementCostConfigProto config;
  config.mutable_macro_bloat()->set_width(2);
  config.mutable_macro_bloat()->set_height(3);
  config.set_unbloat_soft_macros(c.unbloat_soft);
  auto cost = PlacementCost::CreateFromGraph(graph.graph(), "f", config);
  ASSERT_TRUE(cost.ok()) << cost.status();
  const MetaNetlistProto& netlist = (*cost)->netlist();
  EXPECT_EQ(netlist.node(0).dimension().width(), c.hard_w);
  EXPECT_EQ(netlist.node(0).dimension().height(), c.hard_h);
  EXPECT_EQ(netlist.node(1).dimension().width(), 8);
  EXPECT_EQ(netlist.node(1).dimension().height(), c.soft_h);
  EXPECT_EQ((*cost)->GetArea(), c.hard_w * c.hard_h + 8 * c.soft_h);
  // The canvas was sized from the netlist as written.
  EXPECT_DOUBLE_EQ((*cost)->GetCanvasWidthHeight().first, std::sqrt((156 + 64) / 0.6));
  EXPECT_EQ(netlist.macro_bloat().width(), 2);
  EXPECT_EQ((*cost)->GetMacroBloatHeight(), 3);
  // The grids hold the macros' current sizes: taking both away leaves no
  // density and no hard-macro cell behind.
  ASSERT_TRUE((*cost)->UnplaceNode(0).ok());
  ASSERT_TRUE((*cost)->UnplaceNode(1).ok());
  for (double d : (*cost)->placement_grid().grid_cells_density()) EXPECT_NEAR(d, 0, 1e-12);
  for (const auto& macros : (*cost)->placement_grid().hard_macros_in_cell()) {
    EXPECT_TRUE(macros.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnbloatTest,
    ::testing::Values(
        UnbloatCase{"NoMetadataDefaultRatio", false, 0, 0, false, 12, 13, 8},
        UnbloatCase{"NoMetadataDefaultRatioUnbloated", false, 0, 0, true, 12, 13, 4},
        UnbloatCase{"HardResized", true, 0, 0, false, 10, 10, 8},
        UnbloatCase{"RatioFourUnbloated", false, 1, 4, true, 12, 13, 2},
        UnbloatCase{"RatioOneKept", true, 1, 1, true, 10, 10, 8},
        UnbloatCase{"RatioAsTextIgnored", false, 2, 0, true, 12, 13, 4}),
    [](const ::testing::TestParamInfo<UnbloatCase>& info) { return info.param.label; });

TEST(CreateFromGraphTest, ResizeWithoutBloatKeepsSizes) {
  NetlistGraphBuilder graph;
  graph.Node("hard", "MACRO").Size(12, 13);
  graph.Node("__metadata__", "").Text("hard_macros_resized_using_spacing_constraints", "");
  auto cost = PlacementCost::CreateFromGraph(graph.graph(), "f", {});
  ASSERT_TRUE(cost.ok());
  EXPECT_EQ((*cost)->netlist().node(0).dimension().width(), 12);
  EXPECT_FALSE((*cost)->netlist().has_macro_bloat());
}

TEST(CreateFromGraphTest, NonPositiveRatioFailsCreation) {
  for (float ratio : {0.0f, -2.0f, std::nanf("")}) {
    NetlistGraphBuilder graph;
    graph.Node("Grp_soft", "MACRO").Size(8, 8);
    graph.Node("__metadata__", "").Float("soft_macro_area_bloating_ratio", ratio);
    auto cost = PlacementCost::CreateFromGraph(graph.graph(), "f", {});
    ASSERT_FALSE(cost.ok()) << ratio;
    EXPECT_THAT(cost.status().message(),
                HasSubstr("soft_macro_bloating_ratio_from_netlist > 0."));
    EXPECT_THAT(cost.status().message(),
                HasSubstr("Zero soft_macro_area_bloating_ratio in the netlist metadata."));
  }
}

}  // namespace
}  // namespace veldrana
