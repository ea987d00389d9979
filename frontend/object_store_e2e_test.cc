// End-to-end tests of "kl://" names: the real evaluator process, driven
// through a real Unix-domain socket, loads its netlist from, saves and
// restores placements in, and writes place-and-route scripts to an object
// store of the test's own on the loopback address. The endpoint and the
// bearer token file reach the process as flags.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cloud_storage/local_object_server.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::cloud_storage::LocalObjectServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Fault = LocalObjectServer::Fault;

constexpr char kToken[] = "e2e-token";

// Nodes: 0 Grp_0 and 1 Grp_1 (soft macros at (3, 3) and (7, 7)), 2 M0 (hard
// macro 4 x 2 at (5, 5)), 3 c0 at (1, 1) driving 4 c1 at (9, 1).
constexpr char kClusteredNetlist[] = R"(
node {
  name: "Grp_0"
  attr { key: "type" value { placeholder: "MACRO" } }
  attr { key: "width" value { f: 2 } }
  attr { key: "height" value { f: 2 } }
  attr { key: "x" value { f: 3 } }
  attr { key: "y" value { f: 3 } }
}
node {
  name: "Grp_1"
  attr { key: "type" value { placeholder: "MACRO" } }
  attr { key: "width" value { f: 2 } }
  attr { key: "height" value { f: 2 } }
  attr { key: "x" value { f: 7 } }
  attr { key: "y" value { f: 7 } }
}
node {
  name: "M0"
  attr { key: "type" value { placeholder: "MACRO" } }
  attr { key: "width" value { f: 4 } }
  attr { key: "height" value { f: 2 } }
  attr { key: "x" value { f: 5 } }
  attr { key: "y" value { f: 5 } }
}
node {
  name: "c0"
  input: "c1"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 1 } }
  attr { key: "height" value { f: 1 } }
  attr { key: "x" value { f: 1 } }
  attr { key: "y" value { f: 1 } }
}
node {
  name: "c1"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 1 } }
  attr { key: "height" value { f: 1 } }
  attr { key: "x" value { f: 9 } }
  attr { key: "y" value { f: 1 } }
}
)";

// The cells behind the soft macros: partition lines 0, 1, 0 make Grp_0 of
// u0 and u2 and Grp_1 of u1.
constexpr char kUnclusteredNetlist[] = R"(
node {
  name: "u0"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 1 } }
  attr { key: "height" value { f: 1 } }
}
node {
  name: "u1"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 1 } }
  attr { key: "height" value { f: 1 } }
}
node {
  name: "u2"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 1 } }
  attr { key: "height" value { f: 1 } }
}
)";

class ObjectStoreE2eTest : public EvaluatorE2eTest {
 protected:
  void SetUp() override {
    EvaluatorE2eTest::SetUp();
    WriteFile(dir_ + "/token", absl::StrCat(kToken, "\n"));
    WriteFile(dir_ + "/groups.part", "0\n1\n0\n");
    WriteFile(dir_ + "/short.part", "0\n");

    auto server = LocalObjectServer::Start();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = *std::move(server);
    server_->RequireToken(kToken);
    server_->SetObject("designs", "block/clustered.pb.txt", kClusteredNetlist);
    server_->SetObject("designs", "block/unclustered.pb.txt", kUnclusteredNetlist);
    // The store is busy at first: the netlist load rides it out by retrying.
    server_->AddFaults({Fault{Fault::kStatus, 503}});

    ASSERT_TRUE(StartEvaluator({"--netlist_file=kl://designs/block/clustered.pb.txt",
                                "--kl_endpoint=" + server_->endpoint(),
                                "--kl_token_file=" + dir_ + "/token"}));
  }

  void TearDown() override {
    // The evaluator goes before the store it talks to.
    controller_.reset();
    server_.reset();
    EvaluatorE2eTest::TearDown();
  }

  std::unique_ptr<LocalObjectServer> server_;
};

TEST_F(ObjectStoreE2eTest, LoadSaveRestoreAndExportThroughTheStore) {
  EXPECT_EQ(Call(R"({"name": "GetSourceFilename"})"),
            R"("kl://designs/block/clustered.pb.txt")");
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "5");
  EXPECT_EQ(Call(R"({"name": "SetCanvasSize", "args": [10, 10]})"), kOk);
  const std::string wirelength = Call(R"({"name": "GetWirelength"})");

  // Save, move a cell away, restore: the cell is back.
  EXPECT_EQ(
      Call(R"({"name": "SavePlacement", "args": ["kl://designs/run 1/block.plc", "run 1"]})"),
      kOk);
  const absl::optional<std::string> saved = server_->GetObject("designs", "run 1/block.plc");
  ASSERT_TRUE(saved.has_value());
  EXPECT_THAT(*saved, StartsWith("# run 1\n"));
  EXPECT_THAT(*saved, HasSubstr("\n3 1 1 - 0\n"));
  EXPECT_EQ(Call(R"({"name": "UpdateNodeCoords", "args": [3, 5, 8]})"), kOk);
  EXPECT_NE(Call(R"({"name": "GetWirelength"})"), wirelength);
  EXPECT_EQ(Call(R"({"name": "RestorePlacement", "args": ["kl://designs/run 1/block.plc"]})"),
            kOk);
  EXPECT_EQ(Call(R"({"name": "GetNodeLocation", "args": [3]})"),
            R"({"__tuple__":true,"items":[1.0,1.0]})");
  EXPECT_EQ(Call(R"({"name": "GetWirelength"})"), wirelength);
  EXPECT_EQ(Call(R"({"name": "GetInitialPlacementFilename"})"),
            R"("kl://designs/run 1/block.plc")");

  // A script with the soft macros expanded from the unclustered netlist,
  // itself an object.
  EXPECT_EQ(Call(absl::StrCat(
                R"({"name": "SavePlacementPnr", "args": ["kl://scripts/block.tcl", )",
                R"("kl://designs/block/unclustered.pb.txt", ")", dir_,
                R"(/groups.part", "innovus", "qex"]})")),
            kOk);
  EXPECT_EQ(server_->GetObject("scripts", "block.tcl").value_or("<missing>"),
            "# Start of group: Grp_0\n"
            "place_inst u0 3 3\n"
            "place_inst u2 3 3\n"
            "# End of group: Grp_0\n"
            "# Start of group: Grp_1\n"
            "place_inst u1 7 7\n"
            "# End of group: Grp_1\n"
            "place_inst M0 3 4 R0 -fixed\n"
            "place_inst c0 1 1\n"
            "place_inst c1 9 1\n");

  // The load met the busy store once and read the netlist on its retry;
  // every request carried the token from the file.
  const std::vector<LocalObjectServer::Request> requests = server_->requests();
  ASSERT_GE(requests.size(), 2u);
  for (int i : {0, 1}) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/designs/block%2Fclustered.pb.txt");
  }
  for (const LocalObjectServer::Request& request : requests) {
    EXPECT_EQ(request.authorization, absl::StrCat("Bearer ", kToken)) << request.target;
  }
}

TEST_F(ObjectStoreE2eTest, FailuresReachTheReplies) {
  server_->ClearRequests();
  const std::string missing =
      Call(R"({"name": "RestorePlacement", "args": ["kl://designs/none.plc"]})");
  EXPECT_THAT(missing, StartsWith(R"({"message":")"));
  EXPECT_THAT(missing, HasSubstr("kl://designs/none.plc"));
  EXPECT_THAT(missing, HasSubstr("HTTP 404"));
  EXPECT_THAT(missing, HasSubstr(R"("ok":false})"));

  // A refused upload is the save's failure and stores nothing.
  server_->AddFaults({Fault{Fault::kStatus, 403}});
  const std::string refused =
      Call(R"({"name": "SavePlacement", "args": ["kl://designs/refused.plc", ""]})");
  EXPECT_THAT(refused, HasSubstr("kl://designs/refused.plc"));
  EXPECT_THAT(refused, HasSubstr(R"("ok":false})"));
  EXPECT_FALSE(server_->GetObject("designs", "refused.plc").has_value());

  // An export that fails (Grp_1 has no group in the short partition file)
  // uploads nothing.
  server_->ClearRequests();
  EXPECT_EQ(Call(absl::StrCat(
                R"({"name": "SavePlacementPnr", "args": ["kl://scripts/refused.tcl", )",
                R"("kl://designs/block/unclustered.pb.txt", ")", dir_,
                R"(/short.part", "dct", ""]})")),
            R"({"message":"Did not find group information from metis file.","ok":false})");
  EXPECT_FALSE(server_->GetObject("scripts", "refused.tcl").has_value());
  for (const LocalObjectServer::Request& request : server_->requests()) {
    EXPECT_EQ(request.method, "GET") << request.target;
  }

  // A name without an object is refused before any request.
  server_->ClearRequests();
  EXPECT_THAT(Call(R"({"name": "SavePlacement", "args": ["kl://designs/", ""]})"),
              HasSubstr(R"("ok":false})"));
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "5");
}

}  // namespace
}  // namespace frontend
