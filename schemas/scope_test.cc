// The identity universe, the data-access scopes and the justification
// messages: proto3 presence, packed numbers, the scope extension, and how
// protobuf 3.21 treats the open enums and strings of the proto3 files.
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/stubs/logging.h"
#include "gtest/gtest.h"
#include "identity/galwick/proto/platform_options.pb.h"
#include "identity/galwick/proto/universe.pb.h"
#include "schemas/schema_test_util.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/data_access_token_scope.pb.h"
#include "security/credentials/proto/justification.pb.h"
#include "security/data_access/proto/standard_dat_scope.pb.h"

namespace identity_schemas {
namespace {

using ::security::credentials::DataAccessReasonFormatValidator;
using ::security::credentials::DataAccessTokenScope;
using ::security::credentials::Justifications;
using ::security::data_access::StandardDatScopeProto;
using ::security::data_access::UserDataScopeProto;

// In proto3 a zero value has no presence, so setting PLATFORM_UNSPECIFIED writes nothing. Only
// data_realm TEST is written: tag 0x10 (field 2, varint) then 2.
TEST(GalwickUniverseTest, ZeroIsNeverWrittenAndUnlistedValuesAreKept) {
  galwick::GalwickUniverse universe;
  EXPECT_EQ(universe.SerializeAsString(), "");
  universe.set_platform(galwick::PLATFORM_UNSPECIFIED);
  universe.set_data_realm(galwick::GalwickUniverse::TEST);
  ExpectGolden(universe, {.text = "data_realm: TEST\n", .bytes = Hex("10 02"), .raw = "2: 2\n"});

  // 7 is not a listed value, yet the open enum keeps it as the field's value rather than as an
  // unknown field.
  ASSERT_TRUE(universe.ParseFromString(Hex("10 07")));
  EXPECT_EQ(static_cast<int>(universe.data_realm()), 7);
  EXPECT_TRUE(universe.GetReflection()->GetUnknownFields(universe).empty());
  EXPECT_EQ(universe.SerializeAsString(), Hex("10 07"));
}

// The loggable view carries the same open enums in a proto2 message, where
// protobuf 3.21 checks them as closed: an unlisted platform is not lost but
// kept among the unknown fields and written back.
TEST(GalwickUniverseTest, LoggableViewKeepsUnlistedValuesAsUnknownFields) {
  // 08 0A is field 1 with value 10. The closed check rejects it, so it goes to the unknown fields
  // and is written after the known field 2.
  security::credentials::LoggableGalwickProto::LoggableGalwickUniverse universe;
  ASSERT_TRUE(universe.ParseFromString(Hex("08 0A 10 02")));
  EXPECT_FALSE(universe.has_platform());
  EXPECT_EQ(universe.data_realm(), galwick::GalwickUniverse::TEST);
  EXPECT_EQ(universe.SerializeAsString(), Hex("10 02 08 0A"));
}

TEST(GalwickUniverseTest, PlatformOptions) {
  const google::protobuf::EnumDescriptor* platforms = galwick::GalwickPlatform_descriptor();
  // Ten values in all; the loop checks numbers 1 to 9, so number 0 need not carry the payload
  // names.
  ASSERT_EQ(platforms->value_count(), 10);
  int linked = 0;
  for (int number = 1; number <= 9; ++number) {
    const google::protobuf::EnumValueDescriptor* value = platforms->FindValueByNumber(number);
    ASSERT_NE(value, nullptr) << number;
    SCOPED_TRACE(value->name());
    const google::protobuf::EnumValueOptions& options = value->options();
    EXPECT_FALSE(options.GetExtension(galwick::options::payload_proto_name).empty());
    EXPECT_FALSE(options.GetExtension(galwick::options::loggable_payload_proto_name).empty());
    // A linked platform must name exactly one primary platform, and that primary must not itself
    // be linked; an unlinked one names none.
    if (options.GetExtension(galwick::options::is_linked_platform)) {
      ++linked;
      ASSERT_EQ(options.ExtensionSize(galwick::options::primary_platforms), 1);
      const google::protobuf::EnumValueDescriptor* primary = platforms->FindValueByNumber(
          options.GetExtension(galwick::options::primary_platforms, 0));
      ASSERT_NE(primary, nullptr);
      EXPECT_FALSE(primary->options().GetExtension(galwick::options::is_linked_platform));
    } else {
      EXPECT_EQ(options.ExtensionSize(galwick::options::primary_platforms), 0);
    }
  }
  EXPECT_EQ(linked, 2);
}

TEST(StandardDatScopeTest, ApiScopeCodesArePacked) {
  StandardDatScopeProto scope;
  // Packed as one field-5 record (tag 0x2A): 1 is 01 and 300 is AC 02 (low seven bits 0x2C plus
  // the continuation bit, then 2), so the length is 03.
  scope.add_api_scope_code(1);
  scope.add_api_scope_code(300);
  ExpectGolden(scope, {.text = "api_scope_code: 1\napi_scope_code: 300\n",
                       .bytes = Hex("2A 03 01 AC 02"),
                       .raw = "5: \"\\001\\254\\002\"\n"});

  // A negative code takes ten bytes.
  scope.Clear();
  // The int32 is sign-extended to 64 bits as a varint: nine FF bytes then 01, with length 0x0A.
  scope.add_api_scope_code(-1);
  EXPECT_EQ(scope.SerializeAsString(), Hex("2A 0A FF FF FF FF FF FF FF FF FF 01"));

  // Unpacked values are accepted too, appended in wire order.
  ASSERT_TRUE(scope.ParseFromString(Hex("28 07 2A 02 01 02 28 05")));
  EXPECT_EQ(std::vector<int>(scope.api_scope_code().begin(), scope.api_scope_code().end()),
            (std::vector<int>{7, 1, 2, 5}));
  EXPECT_EQ(scope.SerializeAsString(), Hex("2A 04 07 01 02 05"));
}

TEST(StandardDatScopeTest, FieldsAreWrittenByNumber) {
  StandardDatScopeProto scope;
  scope.add_api_scope_code(2);
  scope.set_obsolete_4("4");
  UserDataScopeProto* user = scope.add_user_data_scope();
  user->set_prod_user_type(security::data_access::USER_TYPE_PERSON);
  // This field tracks presence, so an explicit false is written as 10 00. Fields come out in
  // number order (1, 4, 5) whatever order they were set in.
  user->set_all_principals_allowed(false);
  ExpectGolden(scope, {.text = "user_data_scope {\n  all_principals_allowed: false\n"
                               "  prod_user_type: USER_TYPE_PERSON\n}\nOBSOLETE_4: \"4\"\n"
                               "api_scope_code: 2\n",
                       .bytes = Hex("0A 04 10 00 30 01 22 01 34 2A 01 02"),
                       .raw = "1 {\n  2: 0\n  6: 1\n}\n4: \"4\"\n5: \"\\002\"\n"});
}

TEST(UserDataScopeTest, SetFalseIsWrittenAndUnknownNumbersAreKept) {
  UserDataScopeProto user;
  EXPECT_FALSE(user.all_principals_allowed());
  user.set_all_principals_allowed(false);
  EXPECT_TRUE(user.has_all_principals_allowed());
  EXPECT_EQ(user.SerializeAsString(), Hex("10 00"));

  // The reserved 5 and an unlisted ProdUserType come back after field 6.
  ASSERT_TRUE(user.ParseFromString(Hex("28 01 30 01 30 03")));
  EXPECT_EQ(user.prod_user_type(), security::data_access::USER_TYPE_PERSON);
  EXPECT_EQ(user.SerializeAsString(), Hex("30 01 28 01 30 03"));
  // ParseFromString clears first, so the earlier PERSON is gone and the lone unlisted value leaves
  // the field unset.
  ASSERT_TRUE(user.ParseFromString(Hex("30 03")));
  EXPECT_FALSE(user.has_prod_user_type());
}

// An incomplete principal makes every scope that holds it incomplete.
TEST(ScopeRequiredFieldsTest, NestedPrincipal) {
  DataAccessTokenScope token_scope;
  StandardDatScopeProto* scope =
      token_scope.MutableExtension(StandardDatScopeProto::dat_scope_extension);
  UserDataScopeProto* user = scope->add_user_data_scope();
  // An empty user scope is still complete; only the hestrel_user created below has a missing
  // required field.
  EXPECT_TRUE(token_scope.IsInitialized());
  user->mutable_principal_id()->mutable_hestrel_user();
  EXPECT_FALSE(user->IsInitialized());
  EXPECT_FALSE(scope->IsInitialized());
  EXPECT_FALSE(token_scope.IsInitialized());
  // The error path names the extension in parentheses and the repeated element by its index.
  EXPECT_EQ(token_scope.InitializationErrorString(),
            "(security.data_access.StandardDatScopeProto.dat_scope_extension)"
            ".user_data_scope[0].principal_id.hestrel_user.user_id");

  // Copying the scope in, whether as the whole token scope or only the standard scope, carries the
  // missing field into the loggable message.
  security::credentials::LoggableDataAccessTokenProto loggable;
  *loggable.mutable_scope() = token_scope;
  EXPECT_FALSE(loggable.IsInitialized());
  loggable.clear_scope();
  *loggable.mutable_standard_dat_scope() = *scope;
  EXPECT_FALSE(loggable.IsInitialized());

  // The pointers still point into token_scope, which owns these submessages; the copies held by
  // loggable are unchanged.
  user->mutable_principal_id()->mutable_hestrel_user()->set_user_id(1);
  EXPECT_TRUE(token_scope.IsInitialized());
}

// A token scope writes its scopes, then its extensions by number, then its
// unknown fields; the standard scope comes back through the extension from
// bytes that protoc wrote.
TEST(DataAccessTokenScopeTest, ExtensionFromProtocBytes) {
  // The text uses the bracketed extension syntax. proto_file names the file that declares the
  // extension rather than the token scope's own file.
  absl::StatusOr<std::string> bytes =
      ProtocEncode("security.credentials.DataAccessTokenScope",
                   "security/data_access/proto/standard_dat_scope.proto",
                   "[security.data_access.StandardDatScopeProto.dat_scope_extension] "
                   "{ api_scope_code: 7 }");
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  absl::StatusOr<std::string> raw = ProtocDecodeRaw(*bytes);
  ASSERT_TRUE(raw.ok()) << raw.status();
  // With no schema, decode_raw prints the extension under its field number, holding the packed
  // field 5 with the byte 7.
  EXPECT_EQ(*raw, "17199386 {\n  5: \"\\007\"\n}\n");

  DataAccessTokenScope token_scope;
  ASSERT_TRUE(token_scope.ParseFromString(*bytes));
  ASSERT_TRUE(token_scope.HasExtension(StandardDatScopeProto::dat_scope_extension));
  const StandardDatScopeProto& scope =
      token_scope.GetExtension(StandardDatScopeProto::dat_scope_extension);
  ASSERT_EQ(scope.api_scope_code_size(), 1);
  EXPECT_EQ(scope.api_scope_code(0), 7);
  // The extension is registered, so nothing from the bytes is left among the unknown fields.
  EXPECT_TRUE(token_scope.unknown_fields().empty());

  token_scope.mutable_unknown_fields()->AddVarint(2, 5);
  // Adds field 1 with an empty length-delimited value. The output below shows the order: scopes,
  // then extensions, then the unknown field 2 added above.
  ASSERT_TRUE(token_scope.MergeFromString(Hex("0A 00")));  // one (deprecated) empty scope
  raw = ProtocDecodeRaw(token_scope.SerializeAsString());
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(*raw, "1: \"\"\n17199386 {\n  5: \"\\007\"\n}\n2: 5\n");
}

TEST(JustificationTest, ValidatorPresenceAndDefaults) {
  DataAccessReasonFormatValidator validator;
  EXPECT_EQ(validator.SerializeAsString(), "");
  // A proto3 string without presence is not written when it is empty, even after an explicit set.
  validator.set_description("");
  EXPECT_EQ(validator.SerializeAsString(), "");
  // A submessage field has presence: min_value with a zero inner value is written as field 3 with
  // length 0 (1A 00).
  validator.mutable_min_value()->set_value(0);
  ExpectGolden(validator, {.text = "min_value {\n}\n", .bytes = Hex("1A 00"), .raw = "3: \"\"\n"});
  ASSERT_TRUE(validator.ParseFromString(Hex("1A 00")));
  EXPECT_TRUE(validator.has_min_value());
  EXPECT_EQ(validator.min_value().value(), 0);
  EXPECT_FALSE(validator.has_max_value());

  validator.set_regex("r");
  validator.mutable_max_value()->set_value(9);
  // Clear empties the strings and drops both submessages.
  validator.Clear();
  EXPECT_EQ(validator.regex(), "");
  EXPECT_FALSE(validator.has_min_value());
  EXPECT_FALSE(validator.has_max_value());
}

TEST(JustificationTest, MergeKeepsWhatTheSourceLeavesEmpty) {
  DataAccessReasonFormatValidator to;
  to.set_regex("^a$");
  to.mutable_min_value()->set_value(3);
  DataAccessReasonFormatValidator from;
  from.set_description("d");
  from.mutable_min_value()->set_value(0);
  from.mutable_max_value()->set_value(8);
  // Empty proto3 strings in the source do not overwrite, so regex stays and description is taken.
  // Submessages merge recursively: the source's zero min_value is not written over 3, and
  // max_value is created with 8.
  to.MergeFrom(from);
  EXPECT_EQ(to.regex(), "^a$");
  EXPECT_EQ(to.description(), "d");
  EXPECT_EQ(to.min_value().value(), 3);
  EXPECT_EQ(to.max_value().value(), 8);
}

// justification_types is a packed enum extension of a proto2 message whose
// enum is open (proto3). protobuf 3.21 registers it with the enum's validity
// check, so a number outside 0-5 in the packed record is set aside among the
// unknown fields rather than kept as a value.
TEST(JustificationTest, PackedJustificationTypes) {
  google::protobuf::FieldOptions options;
  // AA FF FE F9 04 is the varint tag of the packed extension record; its two bytes 01 and 04
  // follow the length 02.
  options.AddExtension(security::credentials::justification_types, Justifications::MANUAL_STRING);
  options.AddExtension(security::credentials::justification_types, Justifications::BREAK_GLASS);
  const std::string bytes = options.SerializeAsString();
  EXPECT_EQ(bytes, Hex("AA FF FE F9 04 02 01 04"));
  absl::StatusOr<std::string> raw = ProtocDecodeRaw(bytes);
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(*raw, "166197237: \"\\001\\004\"\n");

  // The packed record holds 01 06 04. 6 is outside 0 to 5, so it is moved to an unknown varint
  // under the same field number, and the two valid values keep their order.
  ASSERT_TRUE(options.ParseFromString(Hex("AA FF FE F9 04 03 01 06 04")));
  ASSERT_EQ(options.ExtensionSize(security::credentials::justification_types), 2);
  EXPECT_EQ(options.GetExtension(security::credentials::justification_types, 0),
            Justifications::MANUAL_STRING);
  EXPECT_EQ(options.GetExtension(security::credentials::justification_types, 1),
            Justifications::BREAK_GLASS);
  ASSERT_EQ(options.unknown_fields().field_count(), 1);
  EXPECT_EQ(options.unknown_fields().field(0).number(), 166197237);
  EXPECT_EQ(options.unknown_fields().field(0).varint(), 6u);
}

// Captures the protobuf library's log lines while it lives.
class ProtobufLogCapture {
 public:
  // lines_ is one static pointer, so log lines go to the most recently built capture. The previous
  // handler is saved so it can be restored.
  ProtobufLogCapture() {
    lines_ = &lines;
    previous_ = google::protobuf::SetLogHandler(&Handle);
  }
  // Restores the earlier handler and stops collecting into this object's vector before it is
  // destroyed.
  ~ProtobufLogCapture() {
    google::protobuf::SetLogHandler(previous_);
    lines_ = nullptr;
  }
  std::vector<std::string> lines;

 private:
  // Level, file and line are ignored; only the message text is kept.
  static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    if (lines_ != nullptr) lines_->push_back(message);
  }
  static inline std::vector<std::string>* lines_ = nullptr;
  google::protobuf::LogHandler* previous_;
};

TEST(JustificationTest, InvalidUtf8IsReportedAndRefused) {
  DataAccessReasonFormatValidator validator;
  // A lone 0xFF byte is not valid UTF-8.
  validator.set_description("\xff");
  {
    ProtobufLogCapture capture;
    // Serialization still writes the bytes but logs one line naming the field.
    EXPECT_EQ(validator.SerializeAsString(), Hex("0A 01 FF"));
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_TRUE(absl::StrContains(
        capture.lines[0], "security.credentials.DataAccessReasonFormatValidator.description"))
        << capture.lines[0];

    DataAccessReasonFormatValidator parsed;
    // Parsing rejects invalid UTF-8 in field 1 and field 2 alike, while the valid byte 0x61
    // parses.
    EXPECT_FALSE(parsed.ParseFromString(Hex("0A 01 FF")));
    EXPECT_FALSE(parsed.ParseFromString(Hex("12 01 FF")));
    EXPECT_TRUE(parsed.ParseFromString(Hex("12 01 61")));
  }
}

}  // namespace
}  // namespace identity_schemas
