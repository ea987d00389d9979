// The exported-variable schemas against protoc: the encoding of the map's
// pairs as groups, field-number order, required fields and strings that are
// not UTF-8.
#include <string>

#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"
#include "stats/io/proto/expvar.pb.h"
#include "stats/io/proto/expvar_typed.pb.h"

namespace {

using identity_schemas::ExpectGolden;
using identity_schemas::ExpectMissingRequired;
using identity_schemas::Hex;

// Schema file handed to ExpectGolden for the expvar namespace messages; the global EV_ messages
// use the other file below.
constexpr char kTyped[] = "stats/io/proto/expvar_typed.proto";

// Each pair is a group of field 2: a start-group tag (0x13), its fields, an
// end-group tag (0x14); parsed back, both elements return.
TEST(ExpvarProtosTest, MapPairsAreGroupsOfFieldTwo) {
  expvar::MapProto map;
  map.set_key_description("k");
  expvar::MapProto::Pairs* a = map.add_pairs();
  a->set_key("a");
  a->set_value_int(1);
  expvar::MapProto::Pairs* b = map.add_pairs();
  b->set_key("b");
  b->set_value_string("x");
  // Each golden gives four forms of the same message: text format, wire bytes, the
  // field-number-only dump and the schema file.
  ExpectGolden(map, {.text = "key_description: \"k\"\n"
                             "Pairs {\n  key: \"a\"\n  value_int: 1\n}\n"
                             "Pairs {\n  key: \"b\"\n  value_string: \"x\"\n}\n",
                     .bytes = Hex("0A 01 6B  13 1A 01 61 20 01 14  13 1A 01 62 32 01 78 14"),
                     .raw = "1: \"k\"\n2 {\n  3: \"a\"\n  4: 1\n}\n2 {\n  3: \"b\"\n  6: \"x\"\n}\n",
                     .proto_file = kTyped});
  expvar::MapProto parsed;
  // The round trip shows that the group-encoded pairs parse back in order.
  ASSERT_TRUE(parsed.ParseFromString(map.SerializeAsString()));
  ASSERT_EQ(parsed.pairs_size(), 2);
  EXPECT_EQ(parsed.pairs(0).key(), "a");
  EXPECT_EQ(parsed.pairs(0).value_int(), 1);
  // Pair a set only value_int, so its value_string stays absent after parsing.
  EXPECT_FALSE(parsed.pairs(0).has_value_string());
  EXPECT_EQ(parsed.pairs(1).key(), "b");
  EXPECT_EQ(parsed.pairs(1).value_string(), "x");
}

// Declared with the docstring second, written in field-number order; the
// value fields are independent of one another.
TEST(ExpvarProtosTest, VariablesWriteFieldsByNumberWithEveryValueSet) {
  // The setters run in an order different from the expected output, so the output order can only
  // come from the field numbers.
  expvar::VariableProto variable;
  variable.set_docstring("d");
  variable.set_value_float(0.5);
  // The raw dump shows -1 as the unsigned 64-bit value 2^64 - 1, written as 18446744073709551615.
  variable.set_value_int(-1);
  variable.set_name("n");
  variable.set_value_string("s");
  // key_description is set because a present value_map without it would be missing a required
  // field, as the required-fields test checks.
  variable.mutable_value_map()->set_key_description("m");
  // All four value fields are present at once, so setting one clears none of the others.
  EXPECT_TRUE(variable.has_value_int() && variable.has_value_float() &&
              variable.has_value_string() && variable.has_value_map());
  ExpectGolden(variable,
               {.text = "name: \"n\"\nvalue_int: -1\nvalue_float: 0.5\nvalue_string: \"s\"\n"
                        "value_map {\n  key_description: \"m\"\n}\ndocstring: \"d\"\n",
                .bytes = Hex("0A 01 6E  10 FF FF FF FF FF FF FF FF FF 01  19 00 00 00 00 00 00 "
                             "E0 3F  22 01 73  2A 03 0A 01 6D  32 01 64"),
                .raw = "1: \"n\"\n2: 18446744073709551615\n3: 0x3fe0000000000000\n4: \"s\"\n"
                       "5 {\n  1: \"m\"\n}\n6: \"d\"\n",
                .proto_file = kTyped});

  // The EV_ messages live in the global namespace and come from expvar.proto.
  EV_KeyValueList list;
  EV_KeyValuePair* pair = list.add_pair();
  pair->set_name("datadir");
  pair->set_value(".");
  ExpectGolden(list, {.text = "pair {\n  name: \"datadir\"\n  value: \".\"\n}\n",
                      .bytes = Hex("0A 0C 0A 07 64 61 74 61 64 69 72 12 01 2E"),
                      .raw = "1 {\n  1: \"datadir\"\n  2: \".\"\n}\n",
                      .proto_file = "stats/io/proto/expvar.proto"});
}

TEST(ExpvarProtosTest, MissingRequiredFieldsParseButAreNotInitialised) {
  expvar::VariableProto variable;
  // Each call parses the given bytes into the message and expects the named field path to be
  // reported missing.
  ExpectMissingRequired(variable, Hex("10 05"), "name");
  EV_KeyValuePair pair;
  ExpectMissingRequired(pair, Hex("0A 01 6E"), "value");
  expvar::MapProto map;
  // Paths of missing fields inside repeated elements carry the element index, as in pairs[0].key.
  ExpectMissingRequired(map, Hex("0A 01 6B 13 20 01 14"), "pairs[0].key");
  expvar::ListProto list;
  ExpectMissingRequired(list, Hex("0A 02 10 01"), "pair[0].name");
  // A present map must be initialised too.
  ExpectMissingRequired(variable, Hex("0A 01 6E 2A 00"), "value_map.key_description");
}

TEST(ExpvarProtosTest, StringsThatAreNotUtf8TravelUnchanged) {
  // The explicit length makes the string exactly these three bytes.
  const std::string bad("\xff\xfe\xc0", 3);
  expvar::VariableProto variable;
  variable.set_name(bad);
  variable.set_value_string(bad);
  std::string bytes;
  ASSERT_TRUE(variable.SerializeToString(&bytes));
  expvar::VariableProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.name(), bad);
  EXPECT_EQ(parsed.value_string(), bad);
  // Serialising the parsed message again gives the same bytes, so parsing replaced nothing in the
  // strings.
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
  expvar::MapProto map;
  map.set_key_description(bad);
  map.add_pairs()->set_key(bad);
  expvar::MapProto map_parsed;
  ASSERT_TRUE(map_parsed.ParseFromString(map.SerializeAsString()));
  // Keys of map pairs come back unchanged as well, through the group encoding.
  EXPECT_EQ(map_parsed.pairs(0).key(), bad);
}

}  // namespace
