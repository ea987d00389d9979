/*
 * Checks, for each of the eight orientation values, that the name table, the place-and-route name
 * and IsTurned agree with a fixed list and with the enum's descriptor. It also checks that every
 * enum value has a name, and that out-of-range values get empty names and no turn.
 */
#include "engine/node_geometry.h"

#include <string>

#include "engine/protobuf/meta_netlist.pb.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

TEST(OrientationTest, NamesTurnsAndScriptNamesPerValue) {
  struct Case {
    int value;
    const char* name;
    const char* pnr_name;
    bool turned;
  };
  // Each case carries its own value, so the rows need not be in enum order.
  const Case kCases[] = {
      {NetlistNodeProto::N, "N", "R0", false},      {NetlistNodeProto::FN, "FN", "MY", false},
      {NetlistNodeProto::S, "S", "R180", false},    {NetlistNodeProto::FS, "FS", "MX", false},
      {NetlistNodeProto::E, "E", "R270", true},     {NetlistNodeProto::FE, "FE", "MX90", true},
      {NetlistNodeProto::W, "W", "R90", true},      {NetlistNodeProto::FW, "FW", "MY90", true},
  };
  const google::protobuf::EnumDescriptor* descriptor = NetlistNodeProto::Orientation_descriptor();
  for (const Case& c : kCases) {
    EXPECT_EQ(OrientationName(c.value), c.name) << c.value;
    EXPECT_EQ(OrientationPnrName(c.value), c.pnr_name) << c.value;
    EXPECT_EQ(IsTurned(c.value), c.turned) << c.value;
    // The table's name is the enum's first declared name of the value, and
    // the script name is one of its aliases.
    ASSERT_NE(descriptor->FindValueByNumber(c.value), nullptr) << c.value;
    EXPECT_EQ(descriptor->FindValueByNumber(c.value)->name(), c.name) << c.value;
    // The place-and-route name must also resolve through the descriptor to the same value, which
    // is what lets OrientationNumber read it.
    ASSERT_NE(descriptor->FindValueByName(c.pnr_name), nullptr) << c.pnr_name;
    EXPECT_EQ(descriptor->FindValueByName(c.pnr_name)->number(), c.value) << c.pnr_name;
  }
  // Every value of the enum has a row.
  for (int i = 0; i < descriptor->value_count(); ++i) {
    EXPECT_FALSE(OrientationName(descriptor->value(i)->number()).empty())
        << descriptor->value(i)->name();
  }
  // The values cover one below the range, one just past its end, and one far outside it.
  for (const int outside : {-1, 8, 100}) {
    EXPECT_EQ(OrientationName(outside), "") << outside;
    EXPECT_EQ(OrientationPnrName(outside), "") << outside;
    EXPECT_FALSE(IsTurned(outside)) << outside;
  }
}

}  // namespace
}  // namespace veldrana
