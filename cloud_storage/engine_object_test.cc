// The engine's netlist loading through "kl://" names, with the client's
// default options taken from the environment as in the running process.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cloud_storage/client.h"
#include "cloud_storage/local_object_server.h"
#include "engine/object_store_test_util.h"
#include "engine/placement_cost.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace cloud_storage {
namespace {

using ::testing::HasSubstr;
using Fault = LocalObjectServer::Fault;

// Three cells, each with a width, height and x/y position; a lists b and c as inputs and c lists
// a. The same text is served from the store and written to a local file, so both loads parse
// identical bytes.
constexpr char kNetlist[] = R"(
node {
  name: "a"
  input: "b"
  input: "c"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 2 } }
  attr { key: "height" value { f: 3 } }
  attr { key: "x" value { f: 10 } }
  attr { key: "y" value { f: 12 } }
}
node {
  name: "b"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 1 } }
  attr { key: "height" value { f: 1 } }
  attr { key: "x" value { f: 4 } }
  attr { key: "y" value { f: 5 } }
}
node {
  name: "c"
  input: "a"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 1 } }
  attr { key: "height" value { f: 2 } }
  attr { key: "x" value { f: 7 } }
  attr { key: "y" value { f: 1 } }
}
)";

class EngineObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = veldrana::ScopedObjectStore::Start("engine-token");
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    server().SetObject("designs", "block/netlist.pb.txt", kNetlist);
  }

  // The store's object server, used to seed objects, queue faults, read stored objects and read
  // back the logged requests.
  LocalObjectServer& server() { return store_->server(); }

  // Owns the store for the fixture's lifetime, so its server stays up through the whole test body.
  std::unique_ptr<veldrana::ScopedObjectStore> store_;
};

TEST_F(EngineObjectTest, NetlistFromTheStoreEqualsTheLocalFile) {
  // The netlist is also written to a local temporary file, so the store-backed load can be
  // compared with a plain file load.
  const std::string local = absl::StrCat(::testing::TempDir(), "/engine_object_netlist.pb.txt");
  std::ofstream(local, std::ios::trunc) << kNetlist;
  auto from_file = veldrana::PlacementCost::Create(local, {});
  ASSERT_TRUE(from_file.ok()) << from_file.status();

  // A busy store and a dropped connection are ridden out by the retries.
  server().AddFaults({Fault{Fault::kStatus, 503}, Fault{Fault::kDrop}});
  auto from_store = veldrana::PlacementCost::Create("kl://designs/block/netlist.pb.txt", {});
  ASSERT_TRUE(from_store.ok()) << from_store.status();

  ASSERT_EQ((*from_store)->NumNodes(), (*from_file)->NumNodes());
  // Nodes must come back in the same order, not just the same count, since names are compared
  // index by index.
  for (int32_t i = 0; i < (*from_file)->NumNodes(); ++i) {
    EXPECT_EQ((*from_store)->GetNodeName(i), (*from_file)->GetNodeName(i));
  }
  EXPECT_GT((*from_file)->GetWirelength(), 0);
  // Both loads must give exactly the same wirelength, which holds only if the fetched bytes parse
  // the same as the file.
  EXPECT_EQ((*from_store)->GetWirelength(), (*from_file)->GetWirelength());
  EXPECT_EQ((*from_store)->GetSourceFilename(), "kl://designs/block/netlist.pb.txt");

  const auto requests = server().requests();
  // One request per injected fault plus the successful one: the 503, the dropped connection and
  // the final GET are all logged.
  ASSERT_EQ(requests.size(), 3u);
  // The object name travels as a single escaped path segment, its slash as %2F, the only form the
  // server's two-segment path rule accepts.
  EXPECT_EQ(requests.back().target, "/designs/block%2Fnetlist.pb.txt");
  EXPECT_EQ(requests.back().authorization, "Bearer engine-token");
}

TEST_F(EngineObjectTest, RefusedOrMissingObjectsFailTheLoad) {
  // setenv overwrites the variable, so the client's default options pick up a token the server
  // refuses with 403, which must surface as kPermissionDenied naming the object.
  setenv(kTokenEnv, "stale-token", 1);
  auto refused = veldrana::PlacementCost::Create("kl://designs/block/netlist.pb.txt", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_THAT(refused.status().message(), HasSubstr("kl://designs/block/netlist.pb.txt"));

  // With the right token back, only the missing object can fail the next load.
  setenv(kTokenEnv, "engine-token", 1);
  // Two comma-separated names where the first exists, so the kNotFound and the name in the message
  // must come from the second.
  auto missing = veldrana::PlacementCost::Create(
      "kl://designs/block/netlist.pb.txt,kl://designs/block/missing.pb.txt", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(missing.status().message(), HasSubstr("kl://designs/block/missing.pb.txt"));
}

TEST_F(EngineObjectTest, PlacementSavedToTheStoreRestoresTheLayout) {
  auto cost = veldrana::PlacementCost::Create("kl://designs/block/netlist.pb.txt", {});
  ASSERT_TRUE(cost.ok()) << cost.status();
  veldrana::PlacementCost& plc = **cost;
  // The netlist's own locations lie beyond its computed canvas.
  ASSERT_TRUE(plc.SetCanvasSize(100, 100).ok());
  // The wirelength at save time, which the restore must reproduce exactly.
  const double saved_wirelength = plc.GetWirelength();
  // The second argument ends up in the saved text as a '#' comment line, as the check on the
  // stored object shows.
  ASSERT_TRUE(plc.SavePlacement("kl://designs/block/placement.plc", "run 1").ok());
  absl::optional<std::string> stored = server().GetObject("designs", "block/placement.plc");
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(*stored, HasSubstr("# run 1"));

  // Moves node 0 (cell a, at 10,12 in the netlist) to 1,1 without snapping; the next assertion
  // makes sure the move changed the wirelength, so the restore has something to undo.
  ASSERT_TRUE(plc.UpdateNodeCoords(0, /*snap=*/false, 1, 1).ok());
  ASSERT_NE(plc.GetWirelength(), saved_wirelength);
  // The first attempt meets a busy store; the retry reads the object.
  server().AddFaults({Fault{Fault::kStatus, 503}});
  absl::Status restored = plc.RestorePlacement("kl://designs/block/placement.plc");
  // On failure the stored placement text is printed as well, to show what the restore tried to
  // parse.
  ASSERT_TRUE(restored.ok()) << restored << "\n" << *stored;
  EXPECT_EQ(plc.GetWirelength(), saved_wirelength);
  EXPECT_EQ(plc.GetInitialPlacementFilename(), "kl://designs/block/placement.plc");

  // A refused upload is the save's failure; a missing object the restore's.
  setenv(kTokenEnv, "stale-token", 1);
  EXPECT_EQ(plc.SavePlacement("kl://designs/block/other.plc", "").code(),
            absl::StatusCode::kPermissionDenied);
  // The refused upload must leave no object behind on the server.
  EXPECT_FALSE(server().GetObject("designs", "block/other.plc").has_value());
  setenv(kTokenEnv, "engine-token", 1);
  // The good token is back, so only the missing object can cause this kNotFound.
  EXPECT_EQ(plc.RestorePlacement("kl://designs/block/none.plc").code(),
            absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace cloud_storage
