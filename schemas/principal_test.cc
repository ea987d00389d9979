// The principal messages: golden bytes, the required-field rules, closed
// enums, unknown fields, and how UserProto and PrincipalProto read each other.
#include "absl/strings/escaping.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"
#include "security/credentials/proto/principal.pb.h"

namespace security::credentials {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::identity_schemas::ExpectGolden;
using ::identity_schemas::Golden;
using ::identity_schemas::Hex;

// UserProto and PrincipalProto use the same numbers for scope (1) and dallmor_user (6), and scope
// value 5 is DALLMOR_USER in both, so one byte string serves as the golden form of each. The tag
// 0x32 is 6<<3|2: field 6, length-delimited.
TEST(PrincipalGoldenTest, UserProtoReadsAsPrincipalOfTheSameKind) {
  UserProto user;
  user.set_scope(UserProto::DALLMOR_USER);
  user.mutable_dallmor_user()->set_user_name("a");
  ExpectGolden(user, {.text = "scope: DALLMOR_USER\ndallmor_user {\n  user_name: \"a\"\n}\n",
                      .bytes = Hex("08 05 32 03 0A 01 61"),
                      .raw = "1: 5\n6 {\n  1: \"a\"\n}\n"});

  PrincipalProto principal;
  // The bytes written from the UserProto are read here as a PrincipalProto.
  ASSERT_TRUE(principal.ParseFromString(Hex("08 05 32 03 0A 01 61")));
  EXPECT_EQ(principal.scope(), PrincipalProto::DALLMOR_USER);
  EXPECT_EQ(principal.dallmor_user().user_name(), "a");
  // No unknown fields remain, so every number in the record is a field that PrincipalProto
  // defines.
  EXPECT_TRUE(principal.unknown_fields().empty());
  ExpectGolden(principal, {.text = "scope: DALLMOR_USER\ndallmor_user {\n  user_name: \"a\"\n}\n",
                           .bytes = Hex("08 05 32 03 0A 01 61"),
                           .raw = "1: 5\n6 {\n  1: \"a\"\n}\n"});
}

TEST(PrincipalGoldenTest, SmallPrincipals) {
  QuillonUserProto quillon;
  quillon.set_quillon_user_id(5);
  // 0x40 is 8<<3|0: field 8 as a varint. This is why the raw form reads "8: 5".
  ExpectGolden(quillon, {.text = "quillon_user_id: 5\n", .bytes = Hex("40 05"), .raw = "8: 5\n"});

  BrundleSessionProto session;
  // Nothing is written for an unset field, so an untouched message serializes to an empty string.
  EXPECT_EQ(session.SerializeAsString(), "");
  session.set_brundle_session_id(1);
  // The session id goes out with wire type 1 (0x11 = 2<<3|1) as eight little-endian bytes. The raw
  // form therefore prints it as a 64-bit hex value.
  ExpectGolden(session, {.text = "brundle_session_id: 1\n",
                         .bytes = Hex("11 01 00 00 00 00 00 00 00"),
                         .raw = "2: 0x0000000000000001\n"});

  PrincipalExpressionProto expression;
  EXPECT_EQ(expression.SerializeAsString(), "");
  // An added repeated element is written even when it is empty, as a zero-length record: tag 0A,
  // length 00.
  expression.add_disjunctive_clause();
  ExpectGolden(expression,
               {.text = "disjunctive_clause {\n}\n", .bytes = Hex("0A 00"), .raw = "1: \"\"\n"});

  // Fields are written by number, not in declaration order (1, 2, 4, 3).
  ResourceRoleProto role;
  // The setters run in the order 4, 3, 2, 1. The bytes still follow 0A, 12, 18, 22, which are
  // fields 1 to 4.
  role.set_object_part("p");
  role.set_role_id(3);
  role.set_object_id("o");
  role.set_application_id("a");
  ExpectGolden(role, {.text = "application_id: \"a\"\nobject_id: \"o\"\nrole_id: 3\n"
                              "object_part: \"p\"\n",
                      .bytes = Hex("0A 01 61 12 01 6F 18 03 22 01 70"),
                      .raw = "1: \"a\"\n2: \"o\"\n3: 3\n4: \"p\"\n"});
}

// A set singular field is written even when it holds its default.
TEST(PrincipalGoldenTest, SetFieldsAreWrittenAtTheirDefault) {
  CircleProto circle;
  circle.set_circle_id(0);
  // circle_id is field 2 (tag 0x10). Once set, it is written with value 0 even though 0 is its
  // default.
  EXPECT_EQ(circle.SerializeAsString(), Hex("10 00"));
  HostProto host;
  host.set_host_name("");
  EXPECT_EQ(host.SerializeAsString(), Hex("0A 00"));
  SimpleSecretLabelProto label;
  // INVALID goes out as 0 under field 1, as the expected bytes 08 00 show.
  label.set_type(SimpleSecretLabelProto::INVALID);
  EXPECT_EQ(label.SerializeAsString(), Hex("08 00"));
}

// UserProto knows neither scope value 2 nor field 3, so a group principal parsed as a user leaves
// nothing set.
TEST(PrincipalAsUserTest, KindOutsideUserProtoEndsAmongUnknownFields) {
  PrincipalProto group;
  group.set_scope(PrincipalProto::HESTREL_GROUP);
  group.mutable_hestrel_group()->set_group_id(7);
  const std::string bytes = Hex("08 02 1A 02 08 07");
  ExpectGolden(group, {.text = "scope: HESTREL_GROUP\nhestrel_group {\n  group_id: 7\n}\n",
                       .bytes = bytes,
                       .raw = "1: 2\n3 {\n  1: 7\n}\n"});

  UserProto user;
  ASSERT_TRUE(user.ParseFromString(bytes));
  // Scope value 2 is not among UserProto's enum values. The varint is moved to the unknown fields
  // and has_scope stays false.
  EXPECT_FALSE(user.has_scope());
  EXPECT_EQ(user.detail_case(), UserProto::DETAIL_NOT_SET);
  // There are two unknown records: the scope varint and the whole hestrel_group record, which is
  // field 3 with length 2.
  ASSERT_EQ(user.unknown_fields().field_count(), 2);
  EXPECT_EQ(user.unknown_fields().field(0).number(), 1);
  EXPECT_EQ(user.unknown_fields().field(0).varint(), 2u);
  EXPECT_EQ(user.unknown_fields().field(1).number(), 3);
  // Unknown fields are written back. With no known fields set, rewriting gives exactly the
  // original bytes.
  EXPECT_EQ(user.SerializeAsString(), bytes);
}

// In PrincipalProto, hestrel_user (2) and ldap_user (4) can both be set. In UserProto they are
// members of the detail oneof, so the later record on the wire replaces the earlier one.
TEST(PrincipalAsUserTest, LastUserKindOnTheWireWins) {
  PrincipalProto principal;
  principal.mutable_hestrel_user()->set_user_id(1);
  principal.mutable_ldap_user()->set_user_name("u");
  const std::string bytes = Hex("12 02 08 01 22 03 0A 01 75");
  ExpectGolden(principal,
               {.text = "hestrel_user {\n  user_id: 1\n}\nldap_user {\n  user_name: \"u\"\n}\n",
                .bytes = bytes,
                .raw = "2 {\n  1: 1\n}\n4 {\n  1: \"u\"\n}\n"});

  UserProto user;
  ASSERT_TRUE(user.ParseFromString(bytes));
  EXPECT_EQ(user.detail_case(), UserProto::kLdapUser);
  EXPECT_EQ(user.ldap_user().user_name(), "u");
  EXPECT_FALSE(user.has_hestrel_user());
  // The replaced hestrel_user record is dropped, not kept as unknown. Rewriting the user therefore
  // loses it, as the shorter golden bytes below show.
  EXPECT_TRUE(user.unknown_fields().empty());
  ExpectGolden(user, {.text = "ldap_user {\n  user_name: \"u\"\n}\n",
                      .bytes = Hex("22 03 0A 01 75"),
                      .raw = "4 {\n  1: \"u\"\n}\n"});
}

// The checking parse fails and the partial parse accepts the bytes of each
// message that misses a required field.
TEST(PrincipalRequiredFieldsTest, IncompleteMessages) {
  // name labels the SCOPED_TRACE. message is an empty instance of the type under test. bytes are
  // what gets parsed. missing is the expected path of the absent required field, where repeated
  // elements appear as principal[0].
  struct Case {
    std::string name;
    std::unique_ptr<google::protobuf::Message> message;
    std::string bytes;
    std::string missing;
  };
  // "12 00" is an empty hestrel_user (field 2, length 0), so its required user_id is absent. "BA
  // 01 00" carries a two-byte tag: 0xBA 0x01 is the varint 186 = 23<<3|2, field 23. The holder
  // case parses empty input, which still misses the required label. The nested cases show the path
  // growing by one element per level.
  Case cases[] = {
      {"contact group without group_id", std::make_unique<ContactGroupProto>(), Hex("08 03"),
       "group_id"},
      {"contact group without owner", std::make_unique<ContactGroupProto>(), Hex("10 03"),
       "owner_hestrel_id"},
      {"signing key without key", std::make_unique<SigningKeyPossessorProto>(), Hex("08 01"),
       "serialized_verification_key"},
      {"holder without label", std::make_unique<SimpleSecretHolderProto>(), "", "label"},
      {"social graph node without pk", std::make_unique<SocialGraphNodeProto>(), Hex("0A 01 64"),
       "sgn_pk"},
      {"principal with incomplete hestrel_user", std::make_unique<PrincipalProto>(), Hex("12 00"),
       "hestrel_user.user_id"},
      {"principal with incomplete vidora_user", std::make_unique<PrincipalProto>(), Hex("BA 01 00"),
       "vidora_user.vidora_user_id"},
      {"disjunction holding an incomplete principal",
       std::make_unique<PrincipalExpressionProto::PrincipalDisjunction>(), Hex("0A 02 12 00"),
       "principal[0].hestrel_user.user_id"},
      {"expression holding an incomplete clause", std::make_unique<PrincipalExpressionProto>(),
       Hex("0A 04 0A 02 12 00"), "disjunctive_clause[0].principal[0].hestrel_user.user_id"},
      {"user whose current member is incomplete", std::make_unique<UserProto>(), Hex("6A 00"),
       "oauth_consumer.domain"},
      {"user principal holding an incomplete user", std::make_unique<UserPrincipalProto>(),
       Hex("0A 02 22 00"), "internal_use_only.ldap_user.user_name"},
  };
  // Each case runs under its own trace, so a failure names the case it came from.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_schemas::ExpectMissingRequired(*c.message, c.bytes, c.missing);
  }
}

TEST(PrincipalRequiredFieldsTest, CompleteMessages) {
  SigningKeyPossessorProto key;
  key.set_sorvanth_key_type(1);
  // An empty string meets the requirement: only the field's presence is checked, not its content.
  key.set_serialized_verification_key("");
  EXPECT_TRUE(key.IsInitialized());

  SimpleSecretHolderProto holder;
  // mutable_label makes the required label present. An empty label is enough here.
  holder.mutable_label();
  EXPECT_TRUE(holder.IsInitialized());

  PrincipalProto principal;
  // An empty principal passes. Required fields are checked only inside sub-messages that are
  // present.
  EXPECT_TRUE(principal.IsInitialized());
  principal.mutable_all_authenticated_users();
  EXPECT_TRUE(principal.IsInitialized());
  // Nothing ties the scope to the fields that are set.
  principal.set_scope(PrincipalProto::HESTREL_USER);
  principal.mutable_host()->set_host_name("h");
  EXPECT_TRUE(principal.IsInitialized());

  // Kinds without required fields pass empty; BrundleSessionProto in UserProto too.
  UserProto user;
  // brundle_session is an empty member of the oneof, yet the user still counts as initialized.
  user.mutable_brundle_session();
  EXPECT_TRUE(user.IsInitialized());
  ContactGroupProto group;
  // These are the two fields whose absence fails the contact-group cases in IncompleteMessages.
  group.set_owner_hestrel_id(1);
  group.set_group_id(2);
  EXPECT_TRUE(group.IsInitialized());
}

TEST(PrincipalClosedEnumTest, UnlistedNumbersStayAmongUnknownFields) {
  struct Case {
    std::string name;
    std::unique_ptr<google::protobuf::Message> message;
    std::string bytes;
    std::string rewritten;  // known fields first, then the unknown ones
  };
  // In "08 09 10 05", type 9 is unlisted, so it goes to the unknown fields, and the rewrite puts
  // the known 10 05 ahead of 08 09. Scope 24 is the varint 0x18. User scope 2 is unknown on its
  // own, so its bytes come back unchanged. AllAuthenticatedUsersProto defines no fields, so every
  // record is kept in order, including the fixed32 record 1D (3<<3|5).
  Case cases[] = {
      {"secret type 9", std::make_unique<SimpleSecretLabelProto>(), Hex("08 09 10 05"),
       Hex("10 05 08 09")},
      {"principal scope 24", std::make_unique<PrincipalProto>(), Hex("08 18 12 02 08 01"),
       Hex("12 02 08 01 08 18")},
      {"user scope 2", std::make_unique<UserProto>(), Hex("08 02"), Hex("08 02")},
      {"no fields", std::make_unique<AllAuthenticatedUsersProto>(),
       Hex("08 01 12 00 1D 01 02 03 04"), Hex("08 01 12 00 1D 01 02 03 04")},
  };
  // ExpectRewritten receives each message with its input bytes and the expected rewrite.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_schemas::ExpectRewritten(*c.message, c.bytes, c.rewritten);
  }

  SimpleSecretLabelProto label;
  ASSERT_TRUE(label.ParseFromString(Hex("08 09")));
  EXPECT_FALSE(label.has_type());
  // An unset type reads as its default INVALID. The 9 can be seen only through the unknown fields.
  EXPECT_EQ(label.type(), SimpleSecretLabelProto::INVALID);
  ASSERT_EQ(label.unknown_fields().field_count(), 1);
  EXPECT_EQ(label.unknown_fields().field(0).varint(), 9u);

  AllAuthenticatedUsersProto all;
  // A message with no fields serializes to nothing.
  EXPECT_EQ(all.SerializeAsString(), "");
}

TEST(PrincipalMergeTest, MergeCopiesSetFieldsAndMergesSubMessages) {
  PrincipalProto to;
  to.set_scope(PrincipalProto::DALLMOR_USER);
  to.mutable_dallmor_user()->set_user_name("old");
  to.mutable_dallmor_user()->set_hestrel_id(4);
  PrincipalProto from;
  from.mutable_dallmor_user()->set_user_name("new");
  from.mutable_host()->set_host_name("h");
  // MergeFrom copies fields that are set in from, and merges sub-messages field by field instead
  // of replacing them.
  to.MergeFrom(from);
  EXPECT_EQ(to.scope(), PrincipalProto::DALLMOR_USER);  // unset in the source
  // user_name, set in the source, overwrites "old".
  EXPECT_EQ(to.dallmor_user().user_name(), "new");
  // hestrel_id is unset in the source, so the merged sub-message keeps 4.
  EXPECT_EQ(to.dallmor_user().hestrel_id(), 4);
  EXPECT_EQ(to.host().host_name(), "h");

  SimpleSecretHolderProto holder;
  holder.mutable_label()->set_invite_id(1);
  SimpleSecretHolderProto other;
  other.mutable_label()->set_type(SimpleSecretLabelProto::INVITE);
  // The same rule holds for the required label: invite_id survives and type is added.
  holder.MergeFrom(other);
  EXPECT_EQ(holder.label().invite_id(), 1);
  EXPECT_EQ(holder.label().type(), SimpleSecretLabelProto::INVITE);
}

TEST(PrincipalOneofTest, SettingAnotherMemberClearsTheCurrentOne) {
  google::protobuf::Arena arena;
  // The loop runs once with heap allocation (nullptr) and once with the arena.
  for (google::protobuf::Arena* a : {static_cast<google::protobuf::Arena*>(nullptr), &arena}) {
    SCOPED_TRACE(a == nullptr ? "heap" : "arena");
    // With a null arena, CreateMessage returns a heap object that the caller owns. This is why it
    // is deleted at the end of the loop body.
    UserProto* user = google::protobuf::Arena::CreateMessage<UserProto>(a);
    user->set_scope(UserProto::HESTREL_USER);
    user->mutable_hestrel_user()->set_user_id(1);
    UserProto other;
    other.mutable_oauth_consumer()->set_domain("d");
    // The source has a different oneof member set, so merging clears hestrel_user and sets
    // oauth_consumer.
    user->MergeFrom(other);
    EXPECT_EQ(user->detail_case(), UserProto::kOauthConsumer);
    EXPECT_EQ(user->hestrel_user().user_id(), 0);  // the default instance
    // scope lies outside the oneof and is unset in the source, so the merge leaves it alone.
    EXPECT_EQ(user->scope(), UserProto::HESTREL_USER);

    // domain is cleared in the source, so the next merge carries no domain.
    other.mutable_oauth_consumer()->clear_domain();
    user->MergeFrom(other);  // same member: merged field by field
    // An unset source field does not overwrite the target's value.
    EXPECT_EQ(user->oauth_consumer().domain(), "d");

    // Copy construction into an arena.
    UserProto* copy = google::protobuf::Arena::CreateMessage<UserProto>(&arena);
    // copy lives on the arena in both iterations and is freed with it.
    copy->CopyFrom(*user);
    EXPECT_TRUE(MessageDifferencer::Equals(*copy, *user));

    // Clear resets scope and the oneof case together.
    user->Clear();
    EXPECT_FALSE(user->has_scope());
    EXPECT_EQ(user->detail_case(), UserProto::DETAIL_NOT_SET);
    // Only the heap object is deleted; arena objects go when the arena is destroyed.
    if (a == nullptr) delete user;
  }
}

}  // namespace
}  // namespace security::credentials
