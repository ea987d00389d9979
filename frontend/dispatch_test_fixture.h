// Test fixture: a cost object built from the small test netlist
// (test_netlist.h), and requests dispatched to it as the request loop does.
#ifndef FRONTEND_DISPATCH_TEST_FIXTURE_H_
#define FRONTEND_DISPATCH_TEST_FIXTURE_H_

#include <memory>
#include <string>

#include "engine/placement_cost.h"
#include "frontend/command_dispatch.h"
#include "frontend/json_conversions.h"
#include "frontend/test_netlist.h"
#include "gtest/gtest.h"
#include "json/reader.h"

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
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value request;
    std::string errors;
    EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &request,
                              &errors))
        << json << ": " << errors;
    std::string reply = ReplyText(DispatchCommand(*plc_, request));
    EXPECT_EQ(reply.back(), '\n');
    reply.pop_back();
    return reply;
  }

  std::unique_ptr<veldrana::PlacementCost> plc_;
};

}  // namespace frontend

#endif  // FRONTEND_DISPATCH_TEST_FIXTURE_H_
