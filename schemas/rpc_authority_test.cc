// The messages the file layer's options carry: the RPC authority with the
// end-user credentials, the IAM attributes and the lorwick token; and the
// message-set extensions by which credentials ride in any message set.
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "net/rpc/rpc-authority.pb.h"
#include "proto2/bridge/message_set.pb.h"
#include "schemas/schema_test_util.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/data_access_token_scope.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/iam_request_attributes.pb.h"
#include "security/data_access/proto/standard_dat_scope.pb.h"
#include "security/lorwick/proto/core/lorwick_core.pb.h"

namespace identity_schemas {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::rpc::RpcAuthorityProto;
using ::security::credentials::EndUserCredentialsProto;
using ::security::credentials::IAMRequestAttributes;
using ::security::credentials::LoggableEndUserCredentialsProto;
using ::security::credentials::LoggableIAMRequestAttributes;

// MergeFrom appends repeated signature_and_message entries and overwrites the singular
// one_hop_message.
TEST(LorwickTest, MergeAppendsAndCopyFromItselfChangesNothing) {
  lorwick::Lorwick token;
  EXPECT_EQ(token.SerializeAsString(), "");
  token.add_signature_and_message("a");
  lorwick::Lorwick other;
  other.add_signature_and_message("b");
  other.set_one_hop_message("h");
  token.MergeFrom(other);
  ASSERT_EQ(token.signature_and_message_size(), 2);
  EXPECT_EQ(token.signature_and_message(1), "b");
  EXPECT_EQ(token.one_hop_message(), "h");

  const std::string before = token.SerializeAsString();
  // The test expects copying a message from itself to leave its bytes unchanged.
  token.CopyFrom(token);
  EXPECT_EQ(token.SerializeAsString(), before);
  // Each repeated entry is its own field-1 record (0A 01 61, 0A 01 62), followed by field 2.
  ExpectGolden(token, {.text = "signature_and_message: \"a\"\nsignature_and_message: \"b\"\n"
                               "one_hop_message: \"h\"\n",
                       .bytes = Hex("0A 01 61 0A 01 62 12 01 68"),
                       .raw = "1: \"a\"\n1: \"b\"\n2: \"h\"\n"});
}

TEST(IamAttributesTest, SetFieldsAreWrittenAndNumberTwoIsKept) {
  IAMRequestAttributes attributes;
  EXPECT_EQ(attributes.SerializeAsString(), "");
  attributes.set_token("");
  // A set token of "" is written as a zero-length field-1 record.
  ExpectGolden(attributes, {.text = "token: \"\"\n", .bytes = Hex("0A 00"), .raw = "1: \"\"\n"});

  // The input holds field 2 ("x") and field 3 ("s"). Field 3 is authority_selector. Field 2 is not
  // defined, so it is kept as unknown.
  ASSERT_TRUE(attributes.ParseFromString(Hex("12 01 78 1A 01 73")));
  EXPECT_EQ(attributes.authority_selector(), "s");
  // Known fields are written first and unknown ones after, so 1A 01 73 now comes ahead of 12 01
  // 78.
  EXPECT_EQ(attributes.SerializeAsString(), Hex("1A 01 73 12 01 78"));
  LoggableIAMRequestAttributes loggable;
  ASSERT_TRUE(loggable.ParseFromString(Hex("12 01 78 1A 01 73")));
  // The loggable form treats field 2 the same way: kept and written after field 3.
  EXPECT_EQ(loggable.SerializeAsString(), Hex("1A 01 73 12 01 78"));

  // The token, a string, does not read as the loggable form's bool.
  ASSERT_TRUE(loggable.ParseFromString(Hex("0A 01 74")));
  // 0A is field 1 as a length-delimited record, but token_present is field 1 as a varint. With the
  // wire type mismatched, the record is kept as unknown and the parse still succeeds.
  EXPECT_FALSE(loggable.has_token_present());
  EXPECT_EQ(loggable.unknown_fields().field_count(), 1);
  // The unmatched record is written back unchanged.
  EXPECT_EQ(loggable.SerializeAsString(), Hex("0A 01 74"));
}

// iam_attributes and data_access_reason are 4 and 5 in the credentials and 5
// and 4 in their loggable twin.
TEST(EndUserCredentialsTest, SwappedNumbersOfTheTwin) {
  EndUserCredentialsProto credentials;
  credentials.mutable_iam_attributes()->set_token("t");
  credentials.add_data_access_reason()->set_manual_reason("m");
  // iam_attributes is 0x22 (4<<3|2) and data_access_reason is 0x2A (5<<3|2). manual_reason inside
  // is field 3 (0x1A).
  ExpectGolden(credentials, {.text = "iam_attributes {\n  token: \"t\"\n}\n"
                                     "data_access_reason {\n  manual_reason: \"m\"\n}\n",
                             .bytes = Hex("22 03 0A 01 74 2A 03 1A 01 6D"),
                             .raw = "4 {\n  1: \"t\"\n}\n5 {\n  3: \"m\"\n}\n"});

  LoggableEndUserCredentialsProto loggable;
  loggable.mutable_iam_attributes()->set_token_present(true);
  loggable.add_data_access_reason()->set_manual_reason("m");
  // In the loggable twin, data_access_reason is 4 and iam_attributes is 5, so the bytes come in
  // that order. token_present true is written as field 1 with value 1 (08 01).
  ExpectGolden(loggable, {.text = "data_access_reason {\n  manual_reason: \"m\"\n}\n"
                                  "iam_attributes {\n  token_present: true\n}\n",
                          .bytes = Hex("22 03 1A 01 6D 2A 02 08 01"),
                          .raw = "4 {\n  3: \"m\"\n}\n5 {\n  1: 1\n}\n"});

  // access_assertion (3) is declared before asserted_user (2).
  credentials.Clear();
  credentials.set_access_assertion(EndUserCredentialsProto::SINGLE_USER);
  credentials.mutable_asserted_user()->mutable_internal_use_only()->set_scope(
      security::credentials::UserProto::HESTREL_USER);
  // asserted_user (field 2: 12 04 0A 02 08 01) comes before access_assertion (field 3, value 2: 18
  // 02), because writing follows field number. Inside it, internal_use_only is field 1 and its
  // scope HESTREL_USER is 1.
  EXPECT_EQ(credentials.SerializeAsString(), Hex("12 04 0A 02 08 01 18 02"));
}

// An RPC authority is uninitialized only through end-user credentials that
// miss a required field somewhere inside.
TEST(RpcAuthorityTest, InitializedUnlessTheCredentialsAreNot) {
  RpcAuthorityProto authority;
  // An empty authority has no required fields to miss.
  EXPECT_TRUE(authority.IsInitialized());
  authority.mutable_self();
  EXPECT_TRUE(authority.IsInitialized());
  // An empty self member is written as a zero-length field-1 record.
  ExpectGolden(authority, {.text = "self {\n}\n", .bytes = Hex("0A 00"), .raw = "1: \"\"\n"});

  struct Case {
    const char* name;
    const char* text;  // an RpcAuthorityProto
    const char* missing;
    const char* raw;  // what protoc --decode_raw prints for its bytes
  };
  // Each case leaves one required field unset at the bottom of end_user_creds. The raw form prints
  // that innermost empty sub-message as "".
  for (const Case& c : {
           Case{"asserted user",
                "end_user_creds { asserted_user { internal_use_only { "
                "hestrel_user {} } } }",
                "end_user_creds.asserted_user.internal_use_only.hestrel_user.user_id",
                "3 {\n  2 {\n    1 {\n      2: \"\"\n    }\n  }\n}\n"},
           Case{"credential", "end_user_creds { credential { quillon_auth_token {} } }",
                "end_user_creds.credential[0].quillon_auth_token.quillon_auth_token",
                "3 {\n  1 {\n    5: \"\"\n  }\n}\n"},
           Case{"approver",
                "end_user_creds { internal_access { preferred_approver { "
                "ldap_user {} } } }",
                "end_user_creds.internal_access.preferred_approver[0].ldap_user.user_name",
                "3 {\n  6 {\n    1 {\n      4: \"\"\n    }\n  }\n}\n"},
       }) {
    SCOPED_TRACE(c.name);
    google::protobuf::TextFormat::Parser parser;
    // The text omits required fields, and the parser rejects such input unless partial messages
    // are allowed.
    parser.AllowPartialMessage(true);
    // The TextFormat parser clears authority before parsing, so no case inherits fields from the
    // one before.
    ASSERT_TRUE(parser.ParseFromString(c.text, &authority));
    EXPECT_FALSE(authority.IsInitialized());
    // The path indexes repeated fields, as in credential[0] and preferred_approver[0].
    EXPECT_EQ(authority.InitializationErrorString(), c.missing);
    // The partial serializer writes the message without first checking its required fields.
    const std::string bytes = authority.SerializePartialAsString();
    RpcAuthorityProto parsed;
    // A checking parse of the same bytes fails, because the required field is missing on the wire
    // too.
    EXPECT_FALSE(parsed.ParseFromString(bytes));
    absl::StatusOr<std::string> raw = ProtocDecodeRaw(bytes);
    ASSERT_TRUE(raw.ok()) << raw.status();
    EXPECT_EQ(*raw, c.raw);
  }

  // The same incomplete principal outside the credentials does no harm:
  // nothing in Self is required.
  authority.mutable_self()->add_reason()->set_bug_id(1);
  // The iam_attributes in Self stays empty, and the authority is still initialized.
  authority.mutable_self()->mutable_iam_attributes();
  EXPECT_TRUE(authority.IsInitialized());
}

TEST(RpcAuthorityTest, OneofMergeClearAndCopy) {
  google::protobuf::Arena arena;
  RpcAuthorityProto* authority = google::protobuf::Arena::CreateMessage<RpcAuthorityProto>(&arena);
  // legacy is the current member of the authority oneof.
  authority->mutable_legacy()->set_call_site("a.cc:1");

  RpcAuthorityProto same;
  same.mutable_legacy();
  // The source's legacy is empty, so merging the same member keeps call_site.
  authority->MergeFrom(same);
  EXPECT_EQ(authority->legacy().call_site(), "a.cc:1");

  RpcAuthorityProto credentials;
  credentials.mutable_end_user_creds()->set_access_assertion(EndUserCredentialsProto::ANONYMOUS);
  // Merging a different member replaces legacy with end_user_creds.
  authority->MergeFrom(credentials);
  EXPECT_EQ(authority->authority_case(), RpcAuthorityProto::kEndUserCreds);
  EXPECT_FALSE(authority->has_legacy());

  // Copy construction into an arena and onto the heap; copy-from itself.
  RpcAuthorityProto* copy = google::protobuf::Arena::CreateMessage<RpcAuthorityProto>(&arena);
  copy->CopyFrom(*authority);
  // The copy constructor makes a heap copy of the arena-owned message.
  RpcAuthorityProto heap_copy(*authority);
  EXPECT_TRUE(MessageDifferencer::Equals(*copy, *authority));
  EXPECT_TRUE(MessageDifferencer::Equals(heap_copy, *authority));
  const std::string before = authority->SerializeAsString();
  // As in the Lorwick test, copying from itself must leave the serialized bytes unchanged.
  authority->CopyFrom(*authority);
  EXPECT_EQ(authority->SerializeAsString(), before);
  // ByteSizeLong must agree with the length of the bytes actually written.
  EXPECT_EQ(authority->ByteSizeLong(), before.size());

  authority->Clear();
  EXPECT_EQ(authority->authority_case(), RpcAuthorityProto::AUTHORITY_NOT_SET);
  EXPECT_EQ(authority->SerializeAsString(), "");
  // The arena copy is independent, so clearing the original leaves it intact.
  EXPECT_EQ(copy->end_user_creds().access_assertion(), EndUserCredentialsProto::ANONYMOUS);
}

// Each message-set extension, written by protoc into a message set from text,
// travels as one message-set item (type id and message bytes) and comes back
// through the registered extension.
class MessageSetTest : public ::testing::Test {
 protected:
  // ExpectResolves prints expected as text and wraps it in "[extension] { ... }". It then has
  // protoc encode the result as a MessageSet against proto_file, checks the item's shape in the
  // raw decode, and parses the bytes back.
  template <typename Id, typename T>
  void ExpectResolves(const Id& id, const char* extension, const char* proto_file,
                      const T& expected) {
    SCOPED_TRACE(extension);
    std::string body;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(expected, &body));
    absl::StatusOr<std::string> bytes = ProtocEncode(
        "proto2.bridge.MessageSet", proto_file, absl::StrCat("[", extension, "] {\n", body, "}"));
    ASSERT_TRUE(bytes.ok()) << bytes.status();
    absl::StatusOr<std::string> raw = ProtocDecodeRaw(*bytes);
    ASSERT_TRUE(raw.ok()) << raw.status();
    // A message-set item is group 1, holding the type id as field 2 and the payload as field 3.
    // The type id must equal the extension's number.
    EXPECT_TRUE(absl::StartsWith(*raw, absl::StrCat("1 {\n  2: ", id.number(), "\n  3 {\n")))
        << *raw;

    proto2::bridge::MessageSet set;
    ASSERT_TRUE(set.ParseFromString(*bytes));
    // The extension is found only because it is registered in the generated pool. Otherwise the
    // item would remain an unknown field.
    ASSERT_TRUE(set.HasExtension(id));
    EXPECT_TRUE(MessageDifferencer::Equals(set.GetExtension(id), expected));
    EXPECT_TRUE(set.unknown_fields().empty());
    // Rewriting reproduces protoc's bytes exactly.
    EXPECT_EQ(set.SerializeAsString(), *bytes);
  }
};

TEST_F(MessageSetTest, FiveExtensionsResolve) {
  namespace sc = ::security::credentials;
  // Both credential forms are encoded against this one schema file.
  constexpr char kEndUser[] = "security/credentials/proto/end_user_credentials.proto";
  EndUserCredentialsProto credentials;
  credentials.set_access_assertion(EndUserCredentialsProto::ALL_PRINCIPALS);
  ExpectResolves(EndUserCredentialsProto::message_set_extension,
                 "security.credentials.EndUserCredentialsProto.message_set_extension", kEndUser,
                 credentials);
  LoggableEndUserCredentialsProto loggable;
  loggable.mutable_iam_attributes()->set_token_present(true);
  ExpectResolves(LoggableEndUserCredentialsProto::message_set_extension,
                 "security.credentials.LoggableEndUserCredentialsProto.message_set_extension",
                 kEndUser, loggable);

  sc::DataAccessTokenLoggingParams params;
  params.mutable_requester()->mutable_hestrel_user()->set_user_id(4);
  params.set_usage(sc::DataAccessTokenLoggingParams::DEBUGGING);
  ExpectResolves(sc::DataAccessTokenLoggingParams::message_set_extension,
                 "security.credentials.DataAccessTokenLoggingParams.message_set_extension",
                 "security/credentials/proto/authenticator.proto", params);

  // A token scope holding its standard scope: an extension inside an extension.
  sc::DataAccessTokenScope scope;
  // The value placed in the token scope is itself an extension, so this call's schema file is the
  // one that defines dat_scope_extension.
  scope.MutableExtension(security::data_access::StandardDatScopeProto::dat_scope_extension)
      ->add_api_scope_code(3);
  ExpectResolves(sc::DataAccessTokenScope::message_set_extension,
                 "security.credentials.DataAccessTokenScope.message_set_extension",
                 "security/data_access/proto/standard_dat_scope.proto", scope);

  sc::IAMRequestExtension iam;
  iam.mutable_peer_attributes()->set_token("t");
  ExpectResolves(sc::IAMRequestExtension::message_set_extension,
                 "security.credentials.IAMRequestExtension.message_set_extension",
                 "security/credentials/proto/iam_request_attributes.proto", iam);
}

TEST_F(MessageSetTest, ExampleBytesAndRequiredFields) {
  absl::StatusOr<std::string> bytes = ProtocEncode(
      "proto2.bridge.MessageSet", "security/credentials/proto/iam_request_attributes.proto",
      "[security.credentials.IAMRequestExtension.message_set_extension] "
      "{ peer_attributes { token: \"t\" } }");
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  // 0b is 1<<3|3, opening group 1, and 0c is 1<<3|4, closing it. 10 introduces the type-id varint
  // 92 97 a5 1c, which the raw form shows as 59329426. 1a opens the five-byte payload.
  EXPECT_EQ(absl::BytesToHexString(*bytes), "0b109297a51c1a050a030a01740c");
  absl::StatusOr<std::string> raw = ProtocDecodeRaw(*bytes);
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(*raw, "1 {\n  2: 59329426\n  3 {\n    1 {\n      1: \"t\"\n    }\n  }\n}\n");

  // A message set is initialized when its extensions are; so is the testing
  // authenticator that holds one.
  security::credentials::TestingAuthenticatorProto testing;
  // MutableExtension adds an empty DataAccessTokenLoggingParams, which lacks its requester.
  testing.mutable_attribute()->MutableExtension(
      security::credentials::DataAccessTokenLoggingParams::message_set_extension);
  // The message set is not initialized while its extension is missing a required field, and
  // neither is the authenticator that holds it.
  EXPECT_FALSE(testing.IsInitialized());
  testing.mutable_attribute()
      ->MutableExtension(security::credentials::DataAccessTokenLoggingParams::message_set_extension)
      ->mutable_requester();
  EXPECT_TRUE(testing.IsInitialized());
}

}  // namespace
}  // namespace identity_schemas
