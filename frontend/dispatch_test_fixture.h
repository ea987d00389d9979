// Test fixture: a cost object built from the small test netlist
// (test_netlist.h), and requests dispatched to it as the request loop does.
#ifndef FRONTEND_DISPATCH_TEST_FIXTURE_H_
#define FRONTEND_DISPATCH_TEST_FIXTURE_H_

#include <memory>
#include <string>

#include "engine/placement_cost.h"
#include "frontend/command_dispatch.h"
#include "frontend/json_conversions.h"
#include "frontend/json_test_util.h"
#include "frontend/test_netlist.h"
#include "gtest/gtest.h"

namespace frontend {

class TinyNetlistDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> plc =
        veldrana::PlacementCost::Create(TinyNetlistPath(),
                                        veldrana::PlacementCostConfigProto());
    ASSERT_TRUE(plc.ok()) << plc.status();
    plc_ = *std::move(plc);
  }

  // Dispatches the request `json` and returns the reply text without "\n".
  std::string Run(const std::string& json) {
    absl::StatusOr<Json::Value> request = ParseJsonForTest(json);
    EXPECT_TRUE(request.ok()) << json << ": " << request.status();
    std::string reply = ReplyText(DispatchCommand(*plc_, request.value_or(Json::Value())));
    EXPECT_EQ(reply.back(), '\n');
    reply.pop_back();
    return reply;
  }

  std::unique_ptr<veldrana::PlacementCost> plc_;
};

}  // namespace frontend

#endif  // FRONTEND_DISPATCH_TEST_FIXTURE_H_
