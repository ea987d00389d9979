// The schemas as protoc describes them (--include_imports
// --descriptor_set_out, read as a FileDescriptorSet): the extension numbers,
// declaration orders and reserved ranges are those of the tables below, and
// the descriptors compiled into the binary are the same ones.
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"

namespace identity_schemas {
namespace {

using ::google::protobuf::DescriptorProto;
using ::google::protobuf::EnumDescriptorProto;
using ::google::protobuf::FieldDescriptorProto;
using ::google::protobuf::FileDescriptorProto;
using ::google::protobuf::FileDescriptorSet;

// An extension as the schema declares it. `type` is the scalar type's name or
// the full name of the enum or message.
struct ExtensionRow {
  const char* name;
  const char* extendee;
  int number;
  const char* label;
  const char* type;
  bool packed = false;
};

constexpr char kField[] = ".google.protobuf.FieldOptions";
constexpr char kMessage[] = ".google.protobuf.MessageOptions";
constexpr char kFile[] = ".google.protobuf.FileOptions";
constexpr char kMethod[] = ".google.protobuf.MethodOptions";
constexpr char kEnumValue[] = ".google.protobuf.EnumValueOptions";
constexpr char kMessageSet[] = ".proto2.bridge.MessageSet";

const ExtensionRow kExtensions[] = {
    // proto_compare
    {"proto_compare.disposition", kField, 484519953, "optional", ".proto_compare.FieldDisposition"},
    {"proto_compare.exclude_reason", kField, 482813086, "optional", ".proto_compare.ExcludeReason"},
    {"proto_compare.options", kField, 478786899, "optional", ".proto_compare.ComparisonOptions"},
    {"proto_compare.redaction", kField, 485077330, "optional", ".proto_compare.RedactionOptions"},
    {"proto_compare.comment", kField, 486375988, "optional", "string"},
    {"proto_compare.file_vetting_status", kFile, 501006184, "optional", "string"},
    {"proto_compare.file_use_case", kFile, 525000016, "repeated", ".proto_compare.FileUseCase"},
    {"proto_compare.drelm_type", kMethod, 520991498, "optional", ".proto_compare.DrelmType"},
    {"proto_compare.method_comment", kMethod, 522360157, "optional", "string"},
    // rpcreplay
    {"rpcreplay.processing", kField, 198108359, "optional", ".rpcreplay.RpcreplayFieldOptions"},
    // logs_proto
    {"logs_proto.id_type", kField, 21713708, "optional", ".logs_proto.IdentifierType"},
    {"logs_proto.temp_logs_only", kField, 21623477, "optional", "bool"},
    {"logs_proto.is_private_log", kField, 23459630, "optional", "bool"},
    {"logs_proto.not_logged_in_verrow", kField, 21596320, "optional", "bool"},
    {"logs_proto.is_encrypted", kField, 26652850, "optional", "bool"},
    {"logs_proto.max_recursion_depth", kField, 53697879, "optional", "int32"},
    {"logs_proto.verrow_filter_override_approved_by_logs_access", kField, 56871503, "optional",
     "string"},
    {"logs_proto.msg_id_type", kMessage, 21713708, "optional", ".logs_proto.IdentifierType"},
    {"logs_proto.msg_temp_logs_only", kMessage, 21623477, "optional", "bool"},
    {"logs_proto.msg_not_logged_in_verrow", kMessage, 21596320, "optional", "bool"},
    {"logs_proto.msg_details", kMessage, 21467048, "optional", ".logs_proto.MessageDetails"},
    {"logs_proto.field_encryption_key_name", kMessage, 26652850, "optional", "string"},
    {"logs_proto.file_not_used_for_logging_except_enums", kFile, 21596320, "optional", "bool"},
    {"logs_proto.file_vetted_for_logs_annotations", kFile, 28993747, "optional", "bool"},
    // datapol
    {"datapol.semantic_type", kField, 40075780, "optional", ".datapol.SemanticType"},
    {"datapol.qualifier", kField, 40270992, "optional", ".datapol.Qualifier"},
    {"datapol.location_qualifier", kField, 69646961, "optional", ".datapol.LocationQualifier"},
    {"datapol.field_details", kField, 40093572, "optional", ".datapol.FieldDetails"},
    {"datapol.data_format", kField, 40221563, "optional", ".datapol.DataFormat"},
    {"datapol.retention", kField, 40223876, "repeated", ".datapol.RetentionSpec"},
    {"datapol.msg_semantic_type", kMessage, 41149386, "optional", ".datapol.SemanticType"},
    {"datapol.msg_qualifier", kMessage, 41551199, "optional", ".datapol.Qualifier"},
    {"datapol.msg_location_qualifier", kMessage, 69646961, "optional",
     ".datapol.LocationQualifier"},
    {"datapol.msg_details", kMessage, 41744383, "optional", ".datapol.MessageDetails"},
    {"datapol.msg_retention", kMessage, 41909987, "repeated", ".datapol.RetentionSpec"},
    {"datapol.file_vetted_for_datapol_annotations", kFile, 43601160, "optional", "bool"},
    {"datapol.file_vetting_status", kFile, 71304954, "optional", "string"},
    {"datapol.classification.options", kEnumValue, 268862122, "optional",
     ".datapol.classification.Options"},
    // Justification options.
    {"security.credentials.reason_format_validator", kField, 191443353, "optional",
     ".security.credentials.DataAccessReasonFormatValidator"},
    {"security.credentials.justification_types", kField, 166197237, "repeated",
     ".security.credentials.Justifications.JustificationType", true},
    {"security.credentials.reason_slash_prefixes", kField, 276221109, "repeated", "string"},
    // Platform options.
    {"galwick.options.payload_proto_name", kEnumValue, 301347376, "optional", "string"},
    {"galwick.options.loggable_payload_proto_name", kEnumValue, 301347424, "optional", "string"},
    {"galwick.options.keystore_config_id", kEnumValue, 301347512, "optional", "int32"},
    {"galwick.options.is_linked_platform", kEnumValue, 301347565, "optional", "bool"},
    {"galwick.options.primary_platforms", kEnumValue, 521677670, "repeated", "int32", true},
    {"galwick.options.unsigned_payload_proto_name", kEnumValue, 336272391, "optional", "string"},
    {"galwick.options.loggable_unsigned_payload_proto_name", kEnumValue, 336637490, "optional",
     "string"},
    {"galwick.options.max_lifetime_seconds", kEnumValue, 374662232, "optional", "int32"},
    {"galwick.options.max_extended_lifetime_seconds", kEnumValue, 374410703, "optional", "int32"},
    {"galwick.options.max_overall_lifetime_seconds", kEnumValue, 516181937, "optional", "int32"},
    // Message-set extensions and the standard scope of a token scope.
    {"security.credentials.EndUserCredentialsProto.message_set_extension", kMessageSet, 17836516,
     "optional", ".security.credentials.EndUserCredentialsProto"},
    {"security.credentials.LoggableEndUserCredentialsProto.message_set_extension", kMessageSet,
     17859795, "optional", ".security.credentials.LoggableEndUserCredentialsProto"},
    {"security.credentials.DataAccessTokenLoggingParams.message_set_extension", kMessageSet,
     16225877, "optional", ".security.credentials.DataAccessTokenLoggingParams"},
    {"security.credentials.DataAccessTokenScope.message_set_extension", kMessageSet, 15869037,
     "optional", ".security.credentials.DataAccessTokenScope"},
    {"security.credentials.IAMRequestExtension.message_set_extension", kMessageSet, 59329426,
     "optional", ".security.credentials.IAMRequestExtension"},
    {"security.data_access.StandardDatScopeProto.dat_scope_extension",
     ".security.credentials.DataAccessTokenScope", 17199386, "optional",
     ".security.data_access.StandardDatScopeProto"},
};

// Field or value numbers of a message or enum in declaration order.
const std::pair<const char*, std::vector<int>> kDeclarationOrders[] = {
    {"datapol.Qualifier", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 11, 13, 12}},
    {"datapol.LocationQualifier", {1, 4, 5, 2, 3}},
    {"proto_compare.ExcludeReason", {0, 1, 2, 3, 4, 5, 9, 6, 7, 8}},
    {"security.credentials.ResourceRoleProto", {1, 2, 4, 3}},
    {"security.credentials.PrincipalProto.PrincipalScope",
     {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
      14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 26, 27, 28}},
    {"security.credentials.PrincipalProto", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                             15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 26, 27, 28}},
    {"security.credentials.UserProto", {1, 2, 4, 6, 13, 25}},
    {"zalt.CheckpointsInfo", {1, 2}},
    {"zalt.RestoresInfo", {1, 2, 3, 4}},
    {"security.credentials.UserProto.UserPrincipalScope", {0, 1, 3, 5, 12, 25}},
    {"security.credentials.HestrelSidCookieProto", {1, 2, 3, 6, 4, 5}},
    {"security.credentials.DunmereRequestProto", {1, 2, 3, 4, 6}},
    {"security.credentials.LoggableBrisdaneTokenProto", {1, 4, 8, 15, 17, 22, 25, 26}},
    {"security.credentials.LoggableInternalSsoTicketProto", {1, 2, 3, 4, 5, 7, 8, 10, 6, 9}},
    {"security.credentials.DataAccessTokenLoggingParams", {3, 1, 2, 4, 6, 8, 9, 11}},
    {"security.credentials.DataAccessTokenLoggingParams.Usage", {1, 2, 3, 4, 5, 7, 6, 8}},
    {"security.credentials.LoggableDataAccessTokenProto", {2, 3, 7, 4, 5, 6, 9, 8, 10, 11, 1}},
    {"security.credentials.AuthenticatorProto",
     {1, 2, 3, 4, 5, 6, 7, 8, 13, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19}},
    {"security.credentials.AuthenticatorProto.AuthenticatorType",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 2147483646}},
    {"security.credentials.LoggableAuthenticatorProto",
     {1, 2, 3, 4, 5, 6, 7, 10, 8, 13, 9, 11, 14, 15, 16, 17, 18}},
    {"security.credentials.LoggableGalwickProto", {3, 4, 6, 1}},
    {"security.credentials.EndUserCredentialsProto", {1, 3, 2, 4, 5, 6}},
    {"security.credentials.LoggableEndUserCredentialsProto", {1, 3, 2, 5, 4, 6}},
    {"security.credentials.IAMRequestAttributes", {1, 3}},
    {"security.credentials.LoggableIAMRequestAttributes", {1, 3}},
    {"security.data_access.UserDataScopeProto", {1, 6, 2, 3, 4}},
    {"security.data_access.DataScopeProto", {1, 5, 6, 7}},
    {"security.data_access.StandardDatScopeProto", {5, 1, 2, 3, 4}},
    {"rpc.RpcAuthorityProto", {1, 2, 3, 4, 5}},
    {"rpc.AuthorityFromEnvironment.EnvVars", {1, 2, 4, 5}},
};

// Extension ranges (start, end exclusive) of the messages that declare them.
const std::pair<const char*, std::vector<std::pair<int, int>>> kExtensionRanges[] = {
    {"security.credentials.EndUserCredentialsProto", {{7, 8}, {8, 9}}},
    {"security.credentials.LoggableEndUserCredentialsProto", {{7, 8}}},
    {"security.credentials.DataAccessTokenScope", {{1000, 536870912}}},
    // In a message set "max" is the largest type id, not the largest field number.
    {"proto2.bridge.MessageSet", {{4, 2147483647}}},
};

// Reserved field-number ranges (start, end exclusive). Every message of the
// listed files not named here reserves nothing.
const std::pair<const char*, std::vector<std::pair<int, int>>> kReservedRanges[] = {
    {"security.credentials.PrincipalProto", {{24, 25}}},
    {"security.credentials.DunmereRequestProto", {{5, 6}}},
    {"security.credentials.DataAccessTokenLoggingParams", {{5, 6}, {7, 8}, {10, 11}}},
    {"security.credentials.LoggableGalwickProto", {{2, 3}, {5, 6}}},
    {"security.data_access.UserDataScopeProto", {{5, 6}}},
};

std::string TypeName(const FieldDescriptorProto& field) {
  if (!field.type_name().empty()) return field.type_name();
  return google::protobuf::FieldDescriptor::TypeName(
      static_cast<google::protobuf::FieldDescriptor::Type>(field.type()));
}

class DescriptorSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Protoc writes the set to a file named schemas.desc under the directory NewTempDir returns,
    // and the fixture reads it back from that path.
    const std::string out = NewTempDir() + "/schemas.desc";
    // With --include_imports the set also carries every imported file, so extendees such as
    // .proto2.bridge.MessageSet resolve and their messages are indexed, while Index skips the
    // protobuf library's own files.
    std::vector<std::string> args = {"--include_imports", "--descriptor_set_out=" + out};
    for (const std::string& file : SchemaFiles()) args.push_back(file);
    // A failing protoc run prints its status and returns from SetUpTestSuite before set_ is
    // created, leaving all three maps empty.
    absl::StatusOr<ProtocOutput> result = RunProtoc(args, "");
    ASSERT_TRUE(result.ok()) << result.status();
    // The set is a serialized FileDescriptorSet, so the stream is opened in binary mode.
    std::ifstream in(out, std::ios::binary);
    set_ = new FileDescriptorSet;
    ASSERT_TRUE(set_->ParseFromIstream(&in));
    // Indexing runs only after parsing because every map entry points into the messages owned by
    // set_.
    for (const FileDescriptorProto& file : set_->file()) Index(file);
  }

  // The scope is either empty or ends with a dot. For example, scope "security.credentials." and
  // message UserProto give "security.credentials.UserProto", and its nested enum is keyed
  // "security.credentials.UserProto.UserPrincipalScope".
  static void IndexMessage(const std::string& scope, const DescriptorProto& message) {
    const std::string name = absl::StrCat(scope, message.name());
    (*messages_)[name] = &message;
    // Extensions declared inside a message are keyed under the message's full name, which is how
    // rows such as "security.credentials.EndUserCredentialsProto.message_set_extension" are found.
    for (const FieldDescriptorProto& ext : message.extension()) {
      (*extensions_)[absl::StrCat(name, ".", ext.name())] = &ext;
    }
    for (const EnumDescriptorProto& e : message.enum_type()) {
      (*enums_)[absl::StrCat(name, ".", e.name())] = &e;
    }
    // Each nesting level recurses with the parent's full name plus a dot as the new scope, so
    // names of any depth come out fully qualified.
    for (const DescriptorProto& nested : message.nested_type()) {
      IndexMessage(name + ".", nested);
    }
  }

  // Indexes the schemas of the library and their imports, but not the
  // protobuf library's own.
  static void Index(const FileDescriptorProto& file) {
    // Skipping these files keeps messages such as FieldOptions, which declare extension ranges,
    // out of messages_. The range test would otherwise need rows for them.
    if (absl::StartsWith(file.name(), "google/protobuf/")) return;
    // A file with no package gives an empty scope, so keys never start with a dot, unlike the
    // extendee and type names protoc writes.
    const std::string scope = file.package().empty() ? "" : file.package() + ".";
    // Top-level extensions are keyed as package plus name, e.g. "datapol.semantic_type".
    for (const FieldDescriptorProto& ext : file.extension()) {
      (*extensions_)[scope + ext.name()] = &ext;
    }
    for (const EnumDescriptorProto& e : file.enum_type()) (*enums_)[scope + e.name()] = &e;
    for (const DescriptorProto& message : file.message_type()) IndexMessage(scope, message);
  }

  // Owns every descriptor proto that the three maps below point into, so it must outlive them. It
  // is allocated once and never deleted.
  static FileDescriptorSet* set_;
  // The three maps are keyed by full name without a leading dot. They are shared by every test in
  // the suite and filled once in SetUpTestSuite.
  static std::map<std::string, const FieldDescriptorProto*>* extensions_;
  static std::map<std::string, const DescriptorProto*>* messages_;
  static std::map<std::string, const EnumDescriptorProto*>* enums_;
};

// Stays null until SetUpTestSuite parses the set.
FileDescriptorSet* DescriptorSetTest::set_ = nullptr;
// The maps already exist from static initialization, so Index can insert into them directly. They
// are heap-allocated and never destroyed.
std::map<std::string, const FieldDescriptorProto*>* DescriptorSetTest::extensions_ =
    new std::map<std::string, const FieldDescriptorProto*>;
std::map<std::string, const DescriptorProto*>* DescriptorSetTest::messages_ =
    new std::map<std::string, const DescriptorProto*>;
std::map<std::string, const EnumDescriptorProto*>* DescriptorSetTest::enums_ =
    new std::map<std::string, const EnumDescriptorProto*>;

// Every row of kExtensions must be present. Extensions in the set that no row names are not
// checked here.
TEST_F(DescriptorSetTest, ExtensionNumbers) {
  for (const ExtensionRow& row : kExtensions) {
    // Tags each failure with the extension's full name, since one loop covers all rows.
    SCOPED_TRACE(row.name);
    auto it = extensions_->find(row.name);
    // An ASSERT inside the loop ends the whole test, so rows after the first missing extension go
    // unchecked.
    ASSERT_NE(it, extensions_->end());
    const FieldDescriptorProto& ext = *it->second;
    EXPECT_EQ(ext.extendee(), row.extendee);
    EXPECT_EQ(ext.number(), row.number);
    // Any label other than LABEL_REPEATED reads as "optional", so LABEL_OPTIONAL and
    // LABEL_REQUIRED cannot be told apart against the table.
    EXPECT_EQ(ext.label() == FieldDescriptorProto::LABEL_REPEATED ? "repeated" : "optional",
              std::string(row.label));
    // For enum and message extensions protoc writes the resolved name with a leading dot, e.g.
    // ".datapol.SemanticType". For scalars it writes only the type, which TypeName turns into a
    // name such as "string".
    EXPECT_EQ(TypeName(ext), row.type);
    // packed() reads false when the option is unset, so the row default of false matches an
    // extension without the option. The two rows marked true need it set in the descriptor.
    EXPECT_EQ(ext.options().packed(), row.packed);
  }
}

// Compares the numbers in the order protoc lists the fields or values. Numbers out of numeric
// order, such as {1, 4, 5, 2, 3} for datapol.LocationQualifier, pin the declaration order as
// written.
TEST_F(DescriptorSetTest, DeclarationOrders) {
  for (const auto& [name, numbers] : kDeclarationOrders) {
    SCOPED_TRACE(name);
    std::vector<int> declared;
    // Messages are looked up before enums. The two share one naming scope, so a full name can
    // match at most one map.
    if (auto m = messages_->find(name); m != messages_->end()) {
      for (const FieldDescriptorProto& field : m->second->field())
        declared.push_back(field.number());
    } else if (auto e = enums_->find(name); e != enums_->end()) {
      for (const auto& value : e->second->value()) declared.push_back(value.number());
    } else {
      // The vector stays empty, so the comparison below also fails and prints the expected
      // numbers.
      ADD_FAILURE() << "not in the descriptor set";
    }
    // Comparing whole vectors catches reordered, missing and extra numbers alike. For example,
    // LoggableGalwickProto must list exactly {3, 4, 6, 1}, and its gaps at 2 and 5 show up as
    // reserved ranges in kReservedRanges.
    EXPECT_EQ(declared, numbers);
  }
}

// (start, end) of each reserved or extension range of a message.
template <typename Range>
std::vector<std::pair<int, int>> Pairs(const google::protobuf::RepeatedPtrField<Range>& ranges) {
  // Works for both reserved and extension ranges because both have start and end accessors. It
  // keeps the descriptor's exclusive end and its order, so reserving field 24 yields (24, 25).
  std::vector<std::pair<int, int>> pairs;
  for (const Range& range : ranges) pairs.emplace_back(range.start(), range.end());
  return pairs;
}

// The tables are turned into maps so each indexed message can be looked up by its full name.
TEST_F(DescriptorSetTest, ReservedAndExtensionRanges) {
  std::map<std::string, std::vector<std::pair<int, int>>> reserved(std::begin(kReservedRanges),
                                                                   std::end(kReservedRanges));
  std::map<std::string, std::vector<std::pair<int, int>>> extensions(std::begin(kExtensionRanges),
                                                                     std::end(kExtensionRanges));
  // Loops over every indexed message, not only the listed ones. operator[] yields an empty vector
  // for an unlisted name, so such a message must declare no ranges at all.
  for (const auto& [name, message] : *messages_) {
    // Ranges compare in declared order without merging, so the adjacent {7, 8} and {8, 9} of
    // EndUserCredentialsProto must stay two ranges. An end of 536870912 is the largest field
    // number, 2^29 - 1, plus one.
    EXPECT_EQ(Pairs(message->reserved_range()), reserved[name]) << name;
    EXPECT_EQ(Pairs(message->extension_range()), extensions[name]) << name;
  }
}

// What the binary registered is what protoc describes.
TEST_F(DescriptorSetTest, CompiledDescriptorsMatch) {
  // Each schema file must be both linked into the binary and present in protoc's set.
  for (const std::string& file : SchemaFiles()) {
    SCOPED_TRACE(file);
    // The generated pool holds the descriptors compiled into this binary. It returns null for a
    // file that is not linked in, which fails the ASSERT below.
    const google::protobuf::FileDescriptor* compiled =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file);
    ASSERT_NE(compiled, nullptr);
    FileDescriptorProto from_binary;
    // CopyTo leaves json_name unset, so CopyJsonNameTo fills it in to match the set protoc wrote.
    compiled->CopyTo(&from_binary);
    compiled->CopyJsonNameTo(&from_binary);
    const FileDescriptorProto* from_protoc = nullptr;
    // Names are unique within a set, so at most one file matches.
    for (const FileDescriptorProto& f : set_->file()) {
      if (f.name() == file) from_protoc = &f;
    }
    ASSERT_NE(from_protoc, nullptr);
    // Equals requires identical contents, including the order of repeated fields and which
    // optional fields are set, so any drift between the compiled schema and the protoc run fails.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(from_binary, *from_protoc));
  }
}

}  // namespace
}  // namespace identity_schemas
