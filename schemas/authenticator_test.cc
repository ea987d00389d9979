// The credential messages of the authenticator schema: cookies, tokens,
// tickets and secrets with their loggable twins, data-access reasons and
// tokens, and the two authenticator messages with their oneofs and types.
#include <memory>
#include <set>
#include <string>

#include "absl/strings/escaping.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"
#include "security/credentials/proto/authenticator.pb.h"

namespace security::credentials {
namespace {

using ::google::protobuf::Message;
using ::identity_schemas::ExpectGolden;
using ::identity_schemas::Hex;

// `text` parsed into a new T; fails the test when it does not parse.
template <typename T>
T FromText(const std::string& text) {
  // On a text parse failure this records a non-fatal failure with the input text and still returns
  // the message as it stands, so the caller's checks run on whatever was parsed.
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Messages whose bytes miss a required field: the checking parse fails, the
// partial one accepts them, and the partial serializer writes them back.
// `raw` is what protoc --decode_raw prints for the bytes.
TEST(CredentialRequiredFieldsTest, IncompleteMessages) {
  // Each case holds a message of the type to parse into, its wire bytes, the expected raw dump,
  // and the dotted path of the missing required field as the initialization error reports it.
  struct Case {
    std::string name;
    std::unique_ptr<Message> message;
    std::string bytes;
    std::string raw;
    std::string missing;
  };
  // The paths show how nesting is named: repeated entries carry an index such as
  // membership_info[0], and submessage fields are joined by dots. The two cases with empty bytes
  // show that a message with nothing set still misses its required field, and that the raw dump of
  // empty input is empty.
  Case cases[] = {
      {"service cookie without its cookie", std::make_unique<HestrelServiceCookieProto>(),
       Hex("08 01 18 02"), "1: 1\n3: 2\n", "service_cookie"},
      {"osid cookie holding an empty session cookie", std::make_unique<HestrelOsidCookieProto>(),
       Hex("1A 00"), "3: \"\"\n", "sid_cookie.sid_cookie"},
      {"dunmere request without its header", std::make_unique<DunmereRequestProto>(),
       Hex("0A 01 47 12 01 75"), "1: \"G\"\n2: \"u\"\n", "http_authorization_header"},
      {"loggable dunmere request", std::make_unique<LoggableDunmereRequestProto>(), "", "",
       "http_method"},
      {"simple secret without label", std::make_unique<SimpleSecretProto>(), Hex("12 01 73"),
       "2: \"s\"\n", "label"},
      {"testing authenticator with an incomplete replay user",
       std::make_unique<TestingAuthenticatorProto>(), Hex("1A 04 12 02 22 00"),
       "3 {\n  2 {\n    4: \"\"\n  }\n}\n", "replay_placeholder.user.ldap_user.user_name"},
      {"loggable ticket with a membership without group",
       std::make_unique<LoggableInternalSsoTicketProto>(), Hex("4A 02 10 01"), "9 {\n  2: 1\n}\n",
       "membership_info[0].ldap_group"},
      {"logging parameters without requester", std::make_unique<DataAccessTokenLoggingParams>(),
       Hex("08 01 20 03"), "1: 1\n4: 3\n", "requester"},
      {"logging parameters with an incomplete requester",
       std::make_unique<DataAccessTokenLoggingParams>(), Hex("1A 02 12 00"), "3 {\n  2: \"\"\n}\n",
       "requester.hestrel_user.user_id"},
      {"token without lorwick", std::make_unique<DataAccessTokenProto>(), "", "", "lorwick"},
      {"loggable token with an incomplete delegate",
       std::make_unique<LoggableDataAccessTokenProto>(), Hex("52 02 12 00"), "10 {\n  2: \"\"\n}\n",
       "delegate[0].hestrel_user.user_id"},
      {"authenticator holding an incomplete service cookie", std::make_unique<AuthenticatorProto>(),
       Hex("08 01 12 02 08 01"), "1: 1\n2 {\n  1: 1\n}\n", "hestrel_service_cookie.service_cookie"},
      {"loggable authenticator holding a dunmere request without method",
       std::make_unique<LoggableAuthenticatorProto>(), Hex("22 00"), "4: \"\"\n",
       "loggable_dunmere_request.http_method"},
      {"loggable authenticator holding a mint with an incomplete requester",
       std::make_unique<LoggableAuthenticatorProto>(), Hex("52 06 2A 04 1A 02 12 00"),
       "10 {\n  5 {\n    3 {\n      2: \"\"\n    }\n  }\n}\n",
       "loggable_hestrel_mint.loggable_dat_info.requester.hestrel_user.user_id"},
  };
  // SCOPED_TRACE labels every failure with the case name. The ASSERT inside the loop stops the
  // whole test at the first raw-decode failure, not just the current case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_schemas::ExpectMissingRequired(*c.message, c.bytes, c.missing);
    absl::StatusOr<std::string> raw = identity_schemas::ProtocDecodeRaw(c.bytes);
    ASSERT_TRUE(raw.ok()) << raw.status();
    EXPECT_EQ(*raw, c.raw);
  }
}

TEST(CredentialRequiredFieldsTest, CompleteMessages) {
  // A fresh osid cookie is initialized: it has no required field of its own. Its requirement
  // applies only once sid_cookie exists, which the failing case above shows.
  HestrelOsidCookieProto osid;
  EXPECT_TRUE(osid.IsInitialized());
  osid.mutable_sid_cookie()->set_sid_cookie("");
  // The required string is satisfied by being present. An empty value counts, since the check
  // looks at presence and not at content.
  EXPECT_TRUE(osid.IsInitialized());

  SimpleSecretProto secret;
  // mutable_label() marks label present without assigning anything, which is enough for the
  // required check.
  secret.mutable_label();
  EXPECT_TRUE(secret.IsInitialized());

  // Nothing ties the type to the member that is set.
  AuthenticatorProto authenticator;
  // The type enum and the member that is set do not have to agree for IsInitialized to pass. Code
  // that relies on them matching must check that itself.
  authenticator.set_type(AuthenticatorProto::HESTREL_SID_COOKIE);
  authenticator.mutable_simple_secret()->mutable_label();
  EXPECT_TRUE(authenticator.IsInitialized());
  // Bytes members, even empty, and members without required fields pass.
  authenticator.set_brisdane_token("");
  EXPECT_TRUE(authenticator.IsInitialized());
  authenticator.mutable_cap_token();
  EXPECT_TRUE(authenticator.IsInitialized());

  DataAccessTokenLoggingParams params;
  // An empty requester passes here. The failing case above sets a requester holding an empty
  // hestrel_user, which means the requirement sits only inside hestrel_user.
  params.mutable_requester();
  EXPECT_TRUE(params.IsInitialized());
  LoggableHestrelMintProto mint;
  // Likewise, an empty loggable_dat_info passes. The failing LoggableAuthenticatorProto case adds
  // an incomplete requester inside it.
  mint.mutable_loggable_dat_info();
  EXPECT_TRUE(mint.IsInitialized());
}

// Each ExpectGolden call checks one message against its text format, wire bytes and raw dump. In
// all three the fields come out in field-number order, whatever order the .proto declares them in
// or the text input lists them.
TEST(CredentialGoldenTest, FieldsAreWrittenByNumber) {
  // sidts_cookies (6) is declared before 4 and 5 and written after them.
  ExpectGolden(FromText<HestrelSidCookieProto>(
                   "sid_cookie: 's' sidts_cookies { sidts_1p: 't' } sid_cookie_1p: 'p'"),
               {.text = "sid_cookie: \"s\"\nsid_cookie_1p: \"p\"\nsidts_cookies {\n"
                        "  sidts_1p: \"t\"\n}\n",
                .bytes = Hex("0A 01 73 2A 01 70 32 03 0A 01 74"),
                .raw = "1: \"s\"\n5: \"p\"\n6 {\n  1: \"t\"\n}\n"});

  // The deprecated 6 and 9 are declared last and written in number order.
  ExpectGolden(FromText<LoggableInternalSsoTicketProto>(
                   "parsable: true member_group: 'g' auth_method: 'm' "
                   "membership_info { ldap_group: 'l' } auth_type: 't'"),
               {.text = "parsable: true\nauth_method: \"m\"\nauth_type: \"t\"\n"
                        "membership_info {\n  ldap_group: \"l\"\n}\nmember_group: \"g\"\n",
                .bytes = Hex("08 01 32 01 6D 3A 01 74 4A 03 0A 01 6C 52 01 67"),
                .raw = "1: 1\n6: \"m\"\n7: \"t\"\n9 {\n  1: \"l\"\n}\n10: \"g\"\n"});

  // caller_ip is field 26, above 15, so its tag needs a two-byte varint.
  LoggableBrisdaneTokenProto brisdane;
  brisdane.set_caller_ip("a");
  // Worked tag: (26 << 3) | 2 = 210, a varint written as D2 01. It is followed by length 01 and
  // the single byte of "a".
  ExpectGolden(brisdane,
               {.text = "caller_ip: \"a\"\n", .bytes = Hex("D2 01 01 61"), .raw = "26: \"a\"\n"});

  // 1, 2 (each reason), 3, 4, 6, 8, 9, 11; the fixed32 fields as four
  // little-endian bytes.
  ExpectGolden(
      FromText<DataAccessTokenLoggingParams>(
          "requester { hestrel_user { user_id: 1 } } sensitivity_level: 2 "
          "reason { manual_reason: 'm' } usage: ADMIN original_token_identifier: 'o' "
          "log_use_to_skellan: true policy_id: 5 encoded_server_build_label: 6"),
      {.text = "sensitivity_level: 2\nreason {\n  manual_reason: \"m\"\n}\nrequester {\n"
               "  hestrel_user {\n    user_id: 1\n  }\n}\nusage: ADMIN\n"
               "original_token_identifier: \"o\"\nlog_use_to_skellan: true\npolicy_id: 5\n"
               "encoded_server_build_label: 6\n",
       .bytes = Hex("08 02 12 03 1A 01 6D 1A 04 12 02 08 01 20 03 32 01 6F 40 01"
                    "4D 05 00 00 00 5D 06 00 00 00"),
       .raw = "1: 2\n2 {\n  3: \"m\"\n}\n3 {\n  2 {\n    1: 1\n  }\n}\n4: 3\n6: \"o\"\n8: 1\n"
              "9: 0x00000005\n11: 0x00000006\n"});

  // unsigned_mint_data (1) is declared last and written first.
  ExpectGolden(
      FromText<LoggableGalwickProto>(
          "universe { platform: PLATFORM_CONTAINERS } "
          "loggable_unsigned_platform_payload { type_url: 'u' } "
          "loggable_platform_payload { type_url: 'p' } unsigned_mint_data: 'd'"),
      {.text = "unsigned_mint_data: \"d\"\nuniverse {\n  platform: PLATFORM_CONTAINERS\n}\n"
               "loggable_platform_payload {\n  type_url: \"p\"\n}\n"
               "loggable_unsigned_platform_payload {\n  type_url: \"u\"\n}\n",
       .bytes = Hex("0A 01 64 1A 02 08 03 22 03 0A 01 70 32 03 0A 01 75"),
       .raw = "1: \"d\"\n3 {\n  1: 3\n}\n4 {\n  1: \"p\"\n}\n6 {\n  1: \"u\"\n}\n"});
}

// Defaults of the enum fields. ReplayPlaceholder's type and RequesterCredential's dat_usage reuse
// enums declared in other messages, so they share those enums' defaults: NONE_REQUIRED and
// UNSPECIFIED.
TEST(CredentialDefaultsTest, EnumDefaults) {
  EXPECT_EQ(HestrelServiceCookieProto().cookie_source(),
            HestrelServiceCookieProto::UNSPECIFIED_SOURCE);
  EXPECT_EQ(HestrelAuxCookiesProto().cookie_origin(), HestrelAuxCookiesProto::STANDARD);
  EXPECT_EQ(LoggableBrisdaneTokenProto().caller_account_type(),
            LoggableBrisdaneTokenProto::ACCOUNT_TYPE_UNSPECIFIED);
  EXPECT_EQ(TestingAuthenticatorProto::ReplayPlaceholder().type(),
            AuthenticatorProto::NONE_REQUIRED);
  EXPECT_EQ(AuthenticatorProto().type(), AuthenticatorProto::NONE_REQUIRED);
  EXPECT_EQ(LoggableCredentialOrigin().authority_type(),
            LoggableCredentialOrigin::UNKNOWN_AUTHORITY);
  EXPECT_EQ(RequesterCredential().dat_usage(), DataAccessTokenLoggingParams::UNSPECIFIED);
  EXPECT_EQ(LoggableHestrelMintProto::LoggableDatInfo().usage(),
            DataAccessTokenLoggingParams::UNSPECIFIED);
}

// Usage has no value 0: it defaults and clears to UNSPECIFIED (1), and a 0 on
// the wire is an unknown value.
TEST(CredentialDefaultsTest, UsageWithoutZero) {
  DataAccessTokenLoggingParams params;
  EXPECT_FALSE(params.has_usage());
  EXPECT_EQ(params.usage(), DataAccessTokenLoggingParams::UNSPECIFIED);
  EXPECT_EQ(static_cast<int>(params.usage()), 1);
  params.set_usage(DataAccessTokenLoggingParams::ADMIN);
  // Clear() drops presence, so the getter falls back to UNSPECIFIED and not to the ADMIN that was
  // just set.
  params.Clear();
  EXPECT_FALSE(params.has_usage());
  EXPECT_EQ(params.usage(), DataAccessTokenLoggingParams::UNSPECIFIED);

  // The partial parse is needed because requester is required and is missing from these bytes. The
  // 0 is not a listed value, so it goes to the unknown fields under number 4 and has_usage stays
  // false.
  ASSERT_TRUE(params.ParsePartialFromString(Hex("20 00")));
  EXPECT_FALSE(params.has_usage());
  ASSERT_EQ(params.unknown_fields().field_count(), 1);
  EXPECT_EQ(params.unknown_fields().field(0).number(), 4);
  // The unknown record is written back unchanged, so a 0 on the wire survives a round trip even
  // though the field cannot hold it.
  EXPECT_EQ(params.SerializePartialAsString(), Hex("20 00"));

  // Set at its default, it is written.
  params.Clear();
  params.set_usage(DataAccessTokenLoggingParams::UNSPECIFIED);
  // An explicit set gives the field presence, so value 1 is written under field 4 even though it
  // equals the default.
  EXPECT_EQ(params.SerializePartialAsString(), Hex("20 01"));
}

// Values a closed enum does not list, and numbers a message does not define,
// stay among the unknown fields and are written back after the known ones
// (`raw`: what protoc --decode_raw prints for the bytes written back).
TEST(CredentialUnknownFieldsTest, KeptAndWrittenBack) {
  // ExpectRewritten parses bytes and re-serializes them. Known fields come out first, in number
  // order, and unknown records follow in the order they arrived. Traced: in the dunmere request,
  // the reserved field 5 arrives before 6 and is written after it.
  struct Case {
    std::string name;
    std::unique_ptr<Message> message;
    std::string bytes;
    std::string rewritten;
    std::string raw;
  };
  // OxalRoleProto defines no fields, so every record is unknown and the original order is kept.
  // The type 19 case is a single record and comes back unchanged.
  Case cases[] = {
      {"cookie source 9", std::make_unique<HestrelServiceCookieProto>(), Hex("30 09 12 01 63"),
       Hex("12 01 63 30 09"), "2: \"c\"\n6: 9\n"},
      {"reserved 5 of the dunmere request", std::make_unique<DunmereRequestProto>(),
       Hex("0A 01 47 12 01 75 1A 01 68 2A 01 78 32 01 61"),
       Hex("0A 01 47 12 01 75 1A 01 68 32 01 61 2A 01 78"),
       "1: \"G\"\n2: \"u\"\n3: \"h\"\n6: \"a\"\n5: \"x\"\n"},
      {"authenticator type 19", std::make_unique<AuthenticatorProto>(), Hex("08 13"), Hex("08 13"),
       "1: 19\n"},
      {"loggable member 12", std::make_unique<LoggableAuthenticatorProto>(), Hex("62 00 08 0C"),
       Hex("08 0C 62 00"), "1: 12\n12: \"\"\n"},
      {"message without fields", std::make_unique<OxalRoleProto>(), Hex("08 01 12 00"),
       Hex("08 01 12 00"), "1: 1\n2: \"\"\n"},
  };
  // The raw dump is taken of the rewritten bytes, not the input, so it shows the order after
  // re-serializing.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_schemas::ExpectRewritten(*c.message, c.bytes, c.rewritten);
    absl::StatusOr<std::string> raw = identity_schemas::ProtocDecodeRaw(c.rewritten);
    ASSERT_TRUE(raw.ok()) << raw.status();
    EXPECT_EQ(*raw, c.raw);
  }

  HestrelServiceCookieProto cookie;
  // The unlisted value 9 is not stored in the field, so the getter still returns the
  // UNSPECIFIED_SOURCE default.
  ASSERT_TRUE(cookie.ParseFromString(Hex("30 09 12 01 63")));
  EXPECT_FALSE(cookie.has_cookie_source());
  EXPECT_EQ(cookie.cookie_source(), HestrelServiceCookieProto::UNSPECIFIED_SOURCE);

  LoggableAuthenticatorProto loggable;
  // Number 12 is not a member of LoggableAuthenticatorProto's oneof. The case stays
  // AUTHENTICATOR_NOT_SET and the record sits in the unknown fields.
  ASSERT_TRUE(loggable.ParseFromString(Hex("62 00")));
  EXPECT_EQ(loggable.authenticator_case(), LoggableAuthenticatorProto::AUTHENTICATOR_NOT_SET);
  EXPECT_EQ(loggable.unknown_fields().field(0).number(), 12);

  // A message with nothing set serializes to zero bytes.
  EXPECT_EQ(OxalRoleProto().SerializeAsString(), "");
  EXPECT_EQ(LoggableVidoraAuthorizationToken().SerializeAsString(), "");
}

TEST(AuthenticatorTypeTest, UnrecognizedAndUnlistedNumbers) {
  AuthenticatorProto authenticator;
  // The five-byte varint carries 2147483646, which is UNRECOGNIZED's number. Because that is a
  // listed value, it is stored as known and leaves no unknown field.
  ASSERT_TRUE(authenticator.ParseFromString(Hex("08 FE FF FF FF 07")));
  EXPECT_EQ(authenticator.type(), AuthenticatorProto::UNRECOGNIZED);
  EXPECT_EQ(static_cast<int>(AuthenticatorProto::UNRECOGNIZED), 2147483646);
  EXPECT_TRUE(authenticator.unknown_fields().empty());

  // 19 is not listed, so the field stays unset and the number goes to the unknown fields. IsValid
  // rejects both 19 and -1.
  ASSERT_TRUE(authenticator.ParseFromString(Hex("08 13")));
  EXPECT_FALSE(authenticator.has_type());
  EXPECT_FALSE(AuthenticatorProto::AuthenticatorType_IsValid(19));
  EXPECT_FALSE(AuthenticatorProto::AuthenticatorType_IsValid(-1));
}

TEST(AuthenticatorTypeTest, UserTypeMask) {
  const uint32_t mask = AuthenticatorProto::USER_TYPE_MASK;
  uint32_t expected = 0;
  for (AuthenticatorProto::AuthenticatorType type : {
           AuthenticatorProto::HESTREL_SERVICE_COOKIE,
           AuthenticatorProto::HESTREL_SID_COOKIE,
           AuthenticatorProto::DUNMERE_TOKEN,
           AuthenticatorProto::QUILLON_AUTH_TOKEN,
           AuthenticatorProto::INTERNAL_SSO_TICKET,
           AuthenticatorProto::DATA_ACCESS_TOKEN,
           AuthenticatorProto::TESTING,
           AuthenticatorProto::OXAL_ROLE,
           AuthenticatorProto::HESTREL_MINT,
           AuthenticatorProto::HESTREL_OSID_COOKIE,
           AuthenticatorProto::HESTREL_EXTERNAL_AUTHENTICATOR,
           AuthenticatorProto::GALWICK,
           AuthenticatorProto::CROSS_UNIVERSE_DATA_ACCESS_TOKEN_PLACEHOLDER,
       }) {
    // The 1u keeps the shift unsigned. This stays defined only while every listed type number is
    // below 32.
    expected |= 1u << type;
  }
  // The mask must equal both the OR of the listed user types and the literal 112126. Adding a user
  // type to the enum's mask without adding it to this list, or the reverse, fails here.
  EXPECT_EQ(mask, expected);
  EXPECT_EQ(mask, 112126u);
  // >> binds tighter than &, so this reads bit SIMPLE_SECRET of the mask. That bit must be clear,
  // marking SIMPLE_SECRET as not a user type.
  EXPECT_EQ(mask >> AuthenticatorProto::SIMPLE_SECRET & 1, 0u);
  EXPECT_EQ(mask >> AuthenticatorProto::HESTREL_SERVICE_COOKIE & 1, 1u);
  EXPECT_EQ(mask >> AuthenticatorProto::CROSS_UNIVERSE_DATA_ACCESS_TOKEN_PLACEHOLDER & 1, 1u);
}

// On the wire the last member of a oneof wins; setting or merging in another
// member clears the current one.
TEST(CredentialOneofTest, LastMemberWins) {
  DataAccessReason reason;
  // The bytes hold manual_reason (3) and then break_glass (21), as the raw dump shows. Both belong
  // to the oneof, so the later record replaces the earlier one and only break_glass is written
  // back.
  ASSERT_TRUE(reason.ParseFromString(Hex("1A 01 6D AA 01 01 62")));
  EXPECT_EQ(reason.reason_case(), DataAccessReason::kBreakGlass);
  EXPECT_EQ(reason.break_glass(), "b");
  EXPECT_EQ(reason.manual_reason(), "");
  EXPECT_EQ(reason.SerializeAsString(), Hex("AA 01 01 62"));
  absl::StatusOr<std::string> raw = identity_schemas::ProtocDecodeRaw(Hex("1A 01 6D AA 01 01 62"));
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(*raw, "3: \"m\"\n21: \"b\"\n");

  AuthenticatorProto authenticator;
  // The later member is an empty hestrel_osid_cookie, yet it still wins: the earlier member is
  // discarded even though it carried data.
  ASSERT_TRUE(authenticator.ParseFromString(Hex("1A 03 0A 01 73 62 00")));
  EXPECT_EQ(authenticator.authenticator_case(), AuthenticatorProto::kHestrelOsidCookie);
  EXPECT_FALSE(authenticator.has_hestrel_sid_cookie());
  EXPECT_EQ(authenticator.SerializeAsString(), Hex("62 00"));
  raw = identity_schemas::ProtocDecodeRaw(Hex("1A 03 0A 01 73 62 00"));
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(*raw, "3 {\n  1: \"s\"\n}\n12: \"\"\n");
}

TEST(CredentialOneofTest, SetMergeClearAndCopy) {
  // Runs the same sequence on a heap message and on an arena message. CreateMessage with a null
  // arena returns a heap object that the caller must delete, while arena objects are freed with
  // the arena.
  google::protobuf::Arena arena;
  for (google::protobuf::Arena* a : {static_cast<google::protobuf::Arena*>(nullptr), &arena}) {
    SCOPED_TRACE(a == nullptr ? "heap" : "arena");
    AuthenticatorProto* authenticator =
        google::protobuf::Arena::CreateMessage<AuthenticatorProto>(a);
    authenticator->set_type(AuthenticatorProto::GALWICK);
    // Switching oneof members discards the previous member's value, so galwick() then reads "".
    authenticator->set_galwick("g");
    authenticator->mutable_hestrel_osid_cookie()->set_osid_cookie("o");
    EXPECT_EQ(authenticator->authenticator_case(), AuthenticatorProto::kHestrelOsidCookie);
    EXPECT_EQ(authenticator->galwick(), "");

    AuthenticatorProto same_member;
    same_member.mutable_hestrel_osid_cookie()->set_hestrel_user_id(7);
    // When the source sets the same oneof member, the two submessages merge field by field:
    // osid_cookie stays and hestrel_user_id is added.
    authenticator->MergeFrom(same_member);
    EXPECT_EQ(authenticator->hestrel_osid_cookie().osid_cookie(), "o");
    EXPECT_EQ(authenticator->hestrel_osid_cookie().hestrel_user_id(), 7);

    AuthenticatorProto other_member;
    other_member.set_vidora_access_delegation_token("v");
    // A different member in the source replaces the current member entirely.
    authenticator->MergeFrom(other_member);
    EXPECT_EQ(authenticator->authenticator_case(),
              AuthenticatorProto::kVidoraAccessDelegationToken);
    EXPECT_FALSE(authenticator->has_hestrel_osid_cookie());

    // The copy is always made on the arena, so the heap iteration also copies across ownership
    // kinds.
    AuthenticatorProto* copy = google::protobuf::Arena::CreateMessage<AuthenticatorProto>(&arena);
    copy->CopyFrom(*authenticator);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*copy, *authenticator));

    // clear_authenticator() clears only the oneof. type is untouched and still reads GALWICK.
    authenticator->clear_authenticator();
    EXPECT_EQ(authenticator->authenticator_case(), AuthenticatorProto::AUTHENTICATOR_NOT_SET);
    EXPECT_EQ(authenticator->type(), AuthenticatorProto::GALWICK);
    if (a == nullptr) delete authenticator;
  }

  DataAccessReason reason;
  reason.set_manual_reason("m");
  // bug_id, a non-string member, replaces the string member set just before.
  reason.set_bug_id(5);
  EXPECT_EQ(reason.reason_case(), DataAccessReason::kBugId);
  EXPECT_EQ(reason.manual_reason(), "");
}

// The field options of DataAccessReason's members.
TEST(DataAccessReasonOptionsTest, EveryMemberCarriesItsJustification) {
  // Walks every DataAccessReason field. All 43 belong to the single oneof, and each carries a
  // reason_format_validator. String members need a regex and no minimum. Other members need no
  // regex and a minimum of 0, 1 or 100000.
  const google::protobuf::Descriptor* descriptor = DataAccessReason::descriptor();
  ASSERT_EQ(descriptor->field_count(), 43);
  ASSERT_EQ(descriptor->oneof_decl_count(), 1);
  std::set<int> numbers;
  int deprecated = 0;
  int prefixed = 0;
  int never_valid = 0;
  int int32_members = 0;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    SCOPED_TRACE(field->name());
    numbers.insert(field->number());
    EXPECT_EQ(field->containing_oneof(), descriptor->oneof_decl(0));
    const google::protobuf::FieldOptions& options = field->options();
    ASSERT_TRUE(options.HasExtension(reason_format_validator));
    const DataAccessReasonFormatValidator& validator =
        options.GetExtension(reason_format_validator);
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
      EXPECT_FALSE(validator.regex().empty());
      EXPECT_FALSE(validator.has_min_value());
    } else {
      EXPECT_TRUE(validator.regex().empty());
      ASSERT_TRUE(validator.has_min_value());
      // count() returns 0 or 1, so it works directly as the truth value here.
      EXPECT_TRUE(std::set<int64_t>({0, 1, 100000}).count(validator.min_value().value()));
      // A maximum below the minimum means no value can pass. Such a member must be deprecated, and
      // exactly one may exist.
      if (validator.has_max_value() &&
          validator.max_value().value() < validator.min_value().value()) {
        ++never_valid;
        EXPECT_TRUE(field->options().deprecated());
      }
    }
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_INT32) ++int32_members;
    if (options.deprecated()) ++deprecated;
    // ExtensionSize counts the entries of the repeated extension. prefixed counts members with at
    // least one slash prefix and must fall between 15 and 25.
    if (options.ExtensionSize(reason_slash_prefixes) > 0) ++prefixed;

    std::set<int> kinds;
    for (int k = 0; k < options.ExtensionSize(justification_types); ++k) {
      kinds.insert(options.GetExtension(justification_types, k));
    }
    const int n = field->number();
    // [\s\S] matches every character, newlines included, so these four members accept any text.
    // Members 3 and 21 carry MANUAL_STRING and BREAK_GLASS, while 11 and 26 carry no kind.
    if (n == 3 || n == 11 || n == 21 || n == 26) {  // the general members
      EXPECT_EQ(validator.regex(), R"(^[\s\S]*$)");
      EXPECT_EQ(kinds, n == 3    ? std::set<int>{Justifications::MANUAL_STRING}
                       : n == 21 ? std::set<int>{Justifications::BREAK_GLASS}
                                 : std::set<int>{});
    } else if (field->name() == "bug_id") {
      // bug_id is the only member with two kinds. Every member not singled out must carry exactly
      // STRUCTURED_JUSTIFICATION.
      EXPECT_EQ(kinds,
                (std::set<int>{Justifications::BUG_ID, Justifications::STRUCTURED_JUSTIFICATION}));
    } else {
      EXPECT_EQ(kinds, std::set<int>{Justifications::STRUCTURED_JUSTIFICATION});
    }
  }
  std::set<int> expected;
  // With 43 fields, matching the set 1 through 43 means the numbers form a contiguous range with
  // no gaps or duplicates.
  for (int n = 1; n <= 43; ++n) expected.insert(n);
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(deprecated, 5);
  EXPECT_EQ(never_valid, 1);
  EXPECT_EQ(int32_members, 1);
  EXPECT_GE(prefixed, 15);
  EXPECT_LE(prefixed, 25);
}

}  // namespace
}  // namespace security::credentials
