// The option annotations: defaults, required fields, oneof merges, and option
// values that survive serialization and sit in the descriptors of the schemas
// that use them.
#include <set>
#include <string>

#include "absl/strings/escaping.h"
#include "frameworks/testing/rpcreplay/processors/rpc_replay_field_option.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "net/base/qos.pb.h"
#include "proto_compare/annotation.pb.h"
#include "schemas/schema_test_util.h"
#include "security/credentials/proto/principal.pb.h"
#include "storage/datapol/annotations/proto/datapol_classification.pb.h"
#include "storage/datapol/annotations/proto/retention_annotations.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace identity_schemas {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::FieldOptions;

// The context field reads "*" whenever has_context() is false, so the getter never shows whether a
// context was stored. The steps below reach that unset state three ways: a fresh message, a parse,
// and Clear().
TEST(RetentionSpecTest, ContextReadsStarWhenUnsetAndAfterClear) {
  datapol::RetentionSpec spec;
  EXPECT_EQ(spec.context(), "*");
  EXPECT_EQ(spec.desired_retention(), datapol::RT_DEFAULT);

  // The parsed bytes set only desired_retention, so context stays absent and its getter falls back
  // to the field default, not to an empty string.
  ASSERT_TRUE(spec.ParseFromString(Hex("08 32")));  // desired_retention RT_YEAR only
  EXPECT_EQ(spec.desired_retention(), datapol::RT_YEAR);
  EXPECT_FALSE(spec.has_context());
  EXPECT_EQ(spec.context(), "*");

  spec.set_context("logs");
  // Clear() drops the presence of every field, not just the one set a line earlier. Both getters
  // fall back to their defaults and has_desired_retention() turns false.
  spec.Clear();
  EXPECT_EQ(spec.context(), "*");
  EXPECT_EQ(spec.desired_retention(), datapol::RT_DEFAULT);
  EXPECT_FALSE(spec.has_desired_retention());

  // A context set to its default is present and written.
  spec.set_context("*");
  // The expected bytes are a single length-delimited record for context. Storing the default value
  // therefore costs as many bytes as any other one-character context.
  EXPECT_EQ(spec.SerializeAsString(), Hex("12 01 2A"));
}

// state is unset, yet its getter returns ROLLOUT_ENABLED_REMOVE_OVERRIDES. Code that needs to tell
// "not chosen" from "chose the default" must check has_state().
TEST(RpcreplayTest, StateDefaultAndTopLevelEnumValues) {
  rpcreplay::RpcreplayFieldOptions options;
  EXPECT_FALSE(options.has_state());
  EXPECT_EQ(options.state(), rpcreplay::ROLLOUT_ENABLED_REMOVE_OVERRIDES);
  // The top-level enum values live in the package namespace.
  EXPECT_EQ(rpcreplay::NONE, 0);
  // These numbers are pinned because data already on the wire stores the number. Renumbering a
  // value would change what existing records mean.
  EXPECT_EQ(rpcreplay::SECONDS, 4);
  EXPECT_EQ(rpcreplay::STRING, 9);
  EXPECT_EQ(rpcreplay::QUORIX_DATE, 11);
  // The file-level option is reached through the message descriptor's file(). The test therefore
  // checks the option of whichever file defines RpcreplayFieldOptions without naming that file.
  EXPECT_TRUE(rpcreplay::RpcreplayFieldOptions::descriptor()->file()->options().GetExtension(
      logs_proto::file_not_used_for_logging_except_enums));
}

// MergeFrom replaces the destination's oneof member when the source sets a different member of the
// same oneof. Fields set on only one side keep their values. Traced: to holds int_uncertainty 3,
// from brings float_uncertainty 0.5, so the case becomes kFloatUncertainty. repeated_field AS_SET
// survives from to, and DP_EQUAL comes from from.
TEST(OneofMergeTest, SourceMemberReplacesDestinationMember) {
  proto_compare::ComparisonOptions to;
  to.set_int_uncertainty(3);
  to.set_repeated_field(proto_compare::ComparisonOptions::AS_SET);
  proto_compare::ComparisonOptions from;
  from.set_float_uncertainty(0.5);
  from.set_data_handling_policy(proto_compare::ComparisonOptions::DP_EQUAL);
  to.MergeFrom(from);
  EXPECT_EQ(to.numeric_uncertainty_case(), proto_compare::ComparisonOptions::kFloatUncertainty);
  EXPECT_EQ(to.float_uncertainty(), 0.5);
  EXPECT_EQ(to.repeated_field(), proto_compare::ComparisonOptions::AS_SET);
  EXPECT_EQ(to.data_handling_policy(), proto_compare::ComparisonOptions::DP_EQUAL);

  // The same rule applies when the incoming member is a message: the bool clear_field is dropped
  // once set_regex_to_value arrives.
  rpcreplay::RpcreplayFieldOptions replay;
  replay.set_clear_field(true);
  rpcreplay::RpcreplayFieldOptions replay_from;
  replay_from.mutable_set_regex_to_value()->set_regex("x");
  replay.MergeFrom(replay_from);
  EXPECT_EQ(replay.annotation_oneof_case(), rpcreplay::RpcreplayFieldOptions::kSetRegexToValue);
  EXPECT_EQ(replay.set_regex_to_value().regex(), "x");

  rpcreplay::ArrValidationFieldOption arr;
  arr.set_save_to_metadata(true);
  rpcreplay::ArrValidationFieldOption arr_from;
  // Setting a bool member to false still selects it. The merge therefore moves the oneof case even
  // though the value equals the bool default.
  arr_from.set_save_to_metadata_reorder_repeated(false);
  arr.MergeFrom(arr_from);
  EXPECT_EQ(arr.arr_annotation_oneof_case(),
            rpcreplay::ArrValidationFieldOption::kSaveToMetadataReorderRepeated);
}

// Type has two required names. With only source_type set, both the Type and the MessageDetails
// holding it are uninitialized. The error string gives the path to the missing field, including
// the repeated index.
TEST(LogsMessageDetailsTest, TypeNeedsBothNames) {
  logs_proto::MessageDetails details;
  logs_proto::MessageDetails::Type* type = details.add_may_appear_in();
  type->set_source_type("s");
  EXPECT_FALSE(type->IsInitialized());
  EXPECT_FALSE(details.IsInitialized());
  EXPECT_EQ(details.InitializationErrorString(), "may_appear_in[0].log_type");
  logs_proto::MessageDetails parsed;
  // SerializePartialAsString writes the incomplete message without complaint. The checking
  // ParseFromString then rejects those same bytes, so partial data cannot pass silently through a
  // checked round trip.
  EXPECT_FALSE(parsed.ParseFromString(details.SerializePartialAsString()));
  // type points into details, so setting log_type here completes the whole tree without adding the
  // entry again.
  type->set_log_type("l");
  EXPECT_TRUE(details.IsInitialized());
}

// FieldOptions extensions survive serialize and parse. related_field is set to 0, the zero value,
// and is still reported present after parsing, because proto2 tracks presence per field and not by
// value.
TEST(FieldOptionsTest, SemanticTypeAndQualifierRoundTrip) {
  FieldOptions options;
  options.set_deprecated(true);
  options.SetExtension(datapol::semantic_type, datapol::ST_EMAIL_ADDRESS);
  options.MutableExtension(datapol::qualifier)->set_is_quorix(true);
  options.MutableExtension(datapol::qualifier)->set_related_field(0);
  options.AddExtension(datapol::retention)->set_desired_retention(datapol::RT_WEEK);
  const std::string bytes = options.SerializeAsString();

  FieldOptions parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, options));
  EXPECT_EQ(parsed.GetExtension(datapol::semantic_type), datapol::ST_EMAIL_ADDRESS);
  EXPECT_TRUE(parsed.GetExtension(datapol::qualifier).is_quorix());
  EXPECT_TRUE(parsed.GetExtension(datapol::qualifier).has_related_field());
  // Only desired_retention was set on the retention entry, so after parsing its context reads the
  // "*" default.
  EXPECT_EQ(parsed.GetExtension(datapol::retention, 0).context(), "*");
  // No unknown fields means the parser recognized every extension number. Re-serializing then
  // reproduces the original bytes exactly.
  EXPECT_TRUE(parsed.unknown_fields().empty());
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
}

// A repeated enum option of proto2 is written one record per value.
TEST(FieldOptionsTest, FileUseCaseIsNotPacked) {
  // The two values are added in this order. The expected dump shows one varint record per value
  // under the extension's number, not one length-delimited packed record.
  google::protobuf::FileOptions options;
  options.AddExtension(proto_compare::file_use_case, proto_compare::FILE_USE_CASE_INTERNAL_DRELM);
  options.AddExtension(proto_compare::file_use_case, proto_compare::FILE_USE_CASE_EXTERNAL_DRELM);
  absl::StatusOr<std::string> raw = ProtocDecodeRaw(options.SerializeAsString());
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(*raw, "525000016: 1\n525000016: 2\n");
}

// Looks up a field's options by name. A missing field records a non-fatal failure naming the
// field, and the function returns the default FieldOptions. Callers' GetExtension calls then just
// see defaults and the test keeps running instead of dereferencing null.
const FieldOptions& OptionsOf(const google::protobuf::Descriptor* message, const char* field) {
  const FieldDescriptor* f = message->FindFieldByName(field);
  EXPECT_NE(f, nullptr) << field;
  return f == nullptr ? FieldOptions::default_instance() : f->options();
}

// Reads annotations straight from the compiled descriptors of the principal schema. A change to
// the .proto options therefore shows up here without any data being parsed.
TEST(SchemaAnnotationsTest, PrincipalFieldsCarryTheirDataPolicy) {
  using security::credentials::DallmorUserProto;
  using security::credentials::ResourceRoleProto;
  const FieldOptions& hestrel_id = OptionsOf(DallmorUserProto::descriptor(), "hestrel_id");
  EXPECT_EQ(hestrel_id.GetExtension(datapol::semantic_type), datapol::ST_ACCOUNT_USER_ID);
  EXPECT_TRUE(hestrel_id.GetExtension(datapol::qualifier).is_quorix());

  const FieldOptions& key = OptionsOf(ResourceRoleProto::descriptor(), "application_id");
  EXPECT_EQ(key.GetExtension(datapol::semantic_type), datapol::ST_KEY_VALUE_KEY);
  // The related_field values 2 and 1 pair the key field and the value field with each other.
  // Changing one side without the other breaks the pairing checked here.
  EXPECT_EQ(key.GetExtension(datapol::qualifier).related_field(), 2);
  const FieldOptions& value = OptionsOf(ResourceRoleProto::descriptor(), "object_id");
  EXPECT_EQ(value.GetExtension(datapol::semantic_type), datapol::ST_KEY_VALUE_VALUE);
  EXPECT_EQ(value.GetExtension(datapol::qualifier).related_field(), 1);
  // field_details carries its own repeated semantic_type list, separate from the singular
  // semantic_type extension. object_id has ST_KEY_VALUE_VALUE in the singular one and exactly one
  // entry, ST_IDENTIFYING_ID, in the list.
  ASSERT_EQ(value.GetExtension(datapol::field_details).semantic_type_size(), 1);
  EXPECT_EQ(value.GetExtension(datapol::field_details).semantic_type(0),
            datapol::ST_IDENTIFYING_ID);
}

// Every field of the machine identity but issue_timestamp is marked internal
// to the company.
TEST(SchemaAnnotationsTest, MachineIdentityQualifiers) {
  const google::protobuf::Descriptor* identity =
      security_prodid::QuorixMachineIdentityProto::descriptor();
  // Pinning the count at 10 makes any newly added field fail here until its qualifier has been
  // decided.
  ASSERT_EQ(identity->field_count(), 10);
  for (int i = 0; i < identity->field_count(); ++i) {
    const FieldDescriptor* field = identity->field(i);
    SCOPED_TRACE(field->name());
    // The expected presence is worked out from the name: true for every field except
    // issue_timestamp.
    EXPECT_EQ(field->options().HasExtension(datapol::qualifier),
              field->name() != "issue_timestamp");
    if (field->options().HasExtension(datapol::qualifier)) {
      // Having a qualifier is not enough: each qualifier present must also have is_quorix set.
      EXPECT_TRUE(field->options().GetExtension(datapol::qualifier).is_quorix());
    }
  }
  EXPECT_EQ(OptionsOf(identity, "fqdn").GetExtension(datapol::semantic_type),
            datapol::ST_NETWORK_ENDPOINT);
  EXPECT_EQ(OptionsOf(identity, "issue_timestamp").GetExtension(datapol::semantic_type),
            datapol::ST_TIMESTAMP);
}

// Checks the SemanticType enum as a whole: its size, its zero value, a forbidden number range, and
// that classification options name only existing values.
TEST(SemanticTypeTest, ValuesAndClassifications) {
  const google::protobuf::EnumDescriptor* types = datapol::SemanticType_descriptor();
  ASSERT_EQ(types->value_count(), 142);
  EXPECT_EQ(types->value(0)->name(), "ST_NOT_SPECIFIED");
  EXPECT_EQ(types->value(0)->number(), 0);
  int classified = 0;
  for (int i = 0; i < types->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* value = types->value(i);
    SCOPED_TRACE(value->name());
    // Numbers from 1300 through 12000 inclusive are rejected, and everything outside that range is
    // allowed.
    EXPECT_TRUE(value->number() < 1300 || value->number() > 12000);
    const datapol::classification::Options& classification =
        value->options().GetExtension(datapol::classification::options);
    // A value counts as classified when its classification lists at least one implied kind. With
    // 142 values, GT against 142 / 2 = 71 requires at least 72 classified.
    if (classification.implies_size() > 0) ++classified;
    // Every implied kind is itself a value of the enum.
    for (const std::string& implied : classification.implies()) {
      // implies stores value names as strings. Renaming an enum value therefore breaks this lookup
      // at test time, not at compile time.
      EXPECT_NE(types->FindValueByName(implied), nullptr) << implied;
    }
  }
  EXPECT_GT(classified, types->value_count() / 2);
  // The five sensitive kinds.
  for (const char* name :
       {"ST_SENSITIVE_PERSONAL_ID", "ST_SECURITY_KEY", "ST_PAYMENT_CARD_AUTHENTICATION_DATA",
        "ST_SECURITY_MATERIAL", "ST_ACCOUNT_CREDENTIAL"}) {
    EXPECT_NE(types->FindValueByName(name), nullptr) << name;
  }
}

TEST(IdentifierTypeTest, FortyFiveValuesFromZeroTo207) {
  const google::protobuf::EnumDescriptor* types = logs_proto::IdentifierType_descriptor();
  // The count is pinned at 45 so that adding or removing a value shows up here.
  ASSERT_EQ(types->value_count(), 45);
  std::set<int> numbers;
  for (int i = 0; i < types->value_count(); ++i) numbers.insert(types->value(i)->number());
  // Collecting the numbers into a set makes duplicate numbers (aliases) shrink the size below 45.
  // The smallest and largest elements then bound the range at 0 and 207, so the numbering is
  // sparse.
  EXPECT_EQ(numbers.size(), 45u);
  EXPECT_EQ(*numbers.begin(), 0);
  EXPECT_EQ(*numbers.rbegin(), 207);
  EXPECT_EQ(types->FindValueByNumber(0)->name(), "LOGSID_NONE");
}

TEST(TrafficClassTest, UnknownClassStaysUnknown) {
  net_base::qos::TrafficClassValue value;
  EXPECT_EQ(value.value(), net_base::qos::BE1);
  // The number 12 is not listed in the closed enum. The field stays unset and reads the BE1
  // default, while the record is kept as unknown and written back byte for byte.
  ASSERT_TRUE(value.ParseFromString(Hex("08 0C")));
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(value.SerializeAsString(), Hex("08 0C"));
  // ParseFromString clears the message first, so the earlier unknown record does not carry over.
  // The listed number 11 parses to LLQ3.
  ASSERT_TRUE(value.ParseFromString(Hex("08 0B")));
  EXPECT_EQ(value.value(), net_base::qos::LLQ3);
}

}  // namespace
}  // namespace identity_schemas
