// Machine-identity files, written by protoc from text and read back the way
// the host-name lookup reads them: the whole file parsed as one message.
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "schemas/schema_test_util.h"

namespace security_prodid {
namespace {

using ::identity_schemas::Hex;

constexpr char kSchema[] = "logs/proto/security/prodid/core/machine_identity.proto";

class MachineIdentityFileTest : public ::testing::Test {
 protected:
  // Writes `bytes` to a machine-identity file and parses it; the result of the
  // checking parse, with `identity_` holding what the partial parse read.
  bool WriteAndParse(const std::string& bytes) {
    const std::string path = dir_ + "/machine_identity.pb";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    std::ifstream in(path, std::ios::binary);
    const bool checked = QuorixMachineIdentityProto().ParseFromIstream(&in);
    in.clear();
    in.seekg(0);
    EXPECT_TRUE(identity_.ParsePartialFromIstream(&in));
    return checked;
  }

  // The file that protoc writes for `text`.
  std::string Encode(const std::string& text) {
    absl::StatusOr<std::string> bytes =
        identity_schemas::ProtocEncode("security_prodid.QuorixMachineIdentityProto", kSchema, text);
    EXPECT_TRUE(bytes.ok()) << bytes.status();
    return bytes.value_or("");
  }

  const std::string dir_ = identity_schemas::NewTempDir();
  QuorixMachineIdentityProto identity_;
};

TEST_F(MachineIdentityFileTest, OnlyFqdnParses) {
  EXPECT_TRUE(WriteAndParse(Encode("fqdn: \"m1.example.quorix\"")));
  EXPECT_TRUE(identity_.has_fqdn());
  EXPECT_EQ(identity_.fqdn(), "m1.example.quorix");
  EXPECT_FALSE(identity_.has_owner());
}

TEST_F(MachineIdentityFileTest, EmptyFqdnIsPresent) {
  const std::string bytes = Encode("fqdn: \"\"");
  EXPECT_EQ(bytes, Hex("0A 00"));
  EXPECT_TRUE(WriteAndParse(bytes));
  EXPECT_TRUE(identity_.has_fqdn());
  EXPECT_EQ(identity_.fqdn(), "");
}

TEST_F(MachineIdentityFileTest, OwnerWithoutItsRequiredFieldFailsTheParse) {
  const std::string bytes = Encode("fqdn: \"m1\" owner { hestrel_user {} }");
  EXPECT_FALSE(WriteAndParse(bytes));
  EXPECT_EQ(identity_.InitializationErrorString(), "owner.hestrel_user.user_id");

  EXPECT_TRUE(WriteAndParse(Encode("fqdn: \"m1\" owner { hestrel_user { user_id: 3 } }")));
  EXPECT_EQ(identity_.owner().hestrel_user().user_id(), 3);
}

// A file written by a newer schema: fields this one does not define are kept
// and written back.
TEST_F(MachineIdentityFileTest, UnknownFieldsAreKept) {
  const std::string newer_root = identity_schemas::NewTempDir();
  {
    std::ofstream schema(newer_root + "/newer_identity.proto");
    schema << "syntax = \"proto2\";\npackage newer;\n"
              "message Identity {\n"
              "  optional string fqdn = 1;\n"
              "  optional string rack_position = 42;\n"
              "  optional fixed32 build = 43;\n"
              "}\n";
  }
  absl::StatusOr<identity_schemas::ProtocOutput> newer =
      identity_schemas::RunProtoc({"--encode=newer.Identity", "newer_identity.proto"},
                                  "fqdn: \"m2\" rack_position: \"r7\" build: 5", {newer_root});
  ASSERT_TRUE(newer.ok()) << newer.status();

  EXPECT_TRUE(WriteAndParse(newer->out));
  EXPECT_EQ(identity_.fqdn(), "m2");
  ASSERT_EQ(identity_.unknown_fields().field_count(), 2);
  EXPECT_EQ(identity_.unknown_fields().field(0).number(), 42);
  EXPECT_EQ(identity_.unknown_fields().field(1).number(), 43);
  EXPECT_EQ(identity_.SerializeAsString(), newer->out);
}

TEST(NetbootInstallerTypeWrapperTest, SetValueIsWrittenEvenWhenZero) {
  NetbootInstallerTypeProto3Wrapper wrapper;
  EXPECT_EQ(wrapper.SerializeAsString(), "");
  wrapper.set_netboot_installer_type(QuorixMachineIdentityProto::UNSPECIFIED);
  EXPECT_EQ(wrapper.SerializeAsString(), Hex("08 00"));
}

}  // namespace
}  // namespace security_prodid
