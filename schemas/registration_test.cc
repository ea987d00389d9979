// The schema library registers every file's descriptor and every extension
// from static initialisers. This binary links the library but names none of
// its generated symbols, so it only passes when the linker kept every file.
#include <memory>
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message.h"
#include "google/protobuf/wire_format_lite.h"
#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"

namespace identity_schemas {
namespace {

using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::internal::WireFormatLite;

const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

TEST(RegistrationTest, EveryFileIsInTheGeneratedPool) {
  for (const std::string& file : SchemaFiles()) {
    EXPECT_NE(Pool().FindFileByName(file), nullptr) << file;
  }
}

// One record of the extension `ext` on the wire: an empty message (inside a
// message-set item when the extendee is a message set), an empty string, or
// a number (the last value of an enum, else 1), packed when the extension is.
std::string ExtensionRecord(const FieldDescriptor& ext) {
  std::string bytes;
  ::google::protobuf::io::StringOutputStream stream(&bytes);
  ::google::protobuf::io::CodedOutputStream out(&stream);
  const uint32_t number = static_cast<uint32_t>(ext.number());
  uint64_t value = 1;
  if (const google::protobuf::EnumDescriptor* type = ext.enum_type(); type != nullptr) {
    value = static_cast<uint64_t>(type->value(type->value_count() - 1)->number());
  }
  if (ext.containing_type()->options().message_set_wire_format()) {
    out.WriteTag(WireFormatLite::kMessageSetItemStartTag);
    out.WriteTag(WireFormatLite::kMessageSetTypeIdTag);
    out.WriteVarint32(number);
    out.WriteTag(WireFormatLite::kMessageSetMessageTag);
    out.WriteVarint32(0);
    out.WriteTag(WireFormatLite::kMessageSetItemEndTag);
  } else if (ext.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ||
             ext.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    out.WriteTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    out.WriteVarint32(0);
  } else if (ext.is_packed()) {
    out.WriteTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    out.WriteVarint32(static_cast<uint32_t>(out.VarintSize64(value)));
    out.WriteVarint64(value);
  } else {
    out.WriteTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_VARINT));
    out.WriteVarint64(value);
  }
  out.Trim();
  return bytes;
}

// Each extension is found by name in the pool and, through the registry of
// generated extensions, parsed as a known field of its extendee rather than
// kept as an unknown one.
TEST(RegistrationTest, ExtensionsAreKnownByNameAndWhenParsing) {
  for (const char* name : {
           // Option annotations.
           "datapol.semantic_type",
           "datapol.qualifier",
           "logs_proto.id_type",
           "proto_compare.redaction",
           "rpcreplay.processing",
           "datapol.classification.options",
           // Justification options.
           "security.credentials.reason_format_validator",
           "security.credentials.justification_types",
           "security.credentials.reason_slash_prefixes",
           // Platform options.
           "galwick.options.payload_proto_name",
           "galwick.options.primary_platforms",
           // Extensions of message sets and of the token scope.
           "security.credentials.EndUserCredentialsProto.message_set_extension",
           "security.credentials.LoggableEndUserCredentialsProto.message_set_extension",
           "security.credentials.DataAccessTokenLoggingParams.message_set_extension",
           "security.credentials.DataAccessTokenScope.message_set_extension",
           "security.credentials.IAMRequestExtension.message_set_extension",
           "security.data_access.StandardDatScopeProto.dat_scope_extension",
       }) {
    SCOPED_TRACE(name);
    const FieldDescriptor* ext = Pool().FindExtensionByName(name);
    ASSERT_NE(ext, nullptr);
    const Message* extendee =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(ext->containing_type());
    ASSERT_NE(extendee, nullptr);

    std::unique_ptr<Message> message(extendee->New());
    ASSERT_TRUE(message->ParsePartialFromString(ExtensionRecord(*ext)));
    const google::protobuf::Reflection& reflection = *message->GetReflection();
    if (ext->is_repeated()) {
      EXPECT_EQ(reflection.FieldSize(*message, ext), 1);
    } else {
      EXPECT_TRUE(reflection.HasField(*message, ext));
    }
    EXPECT_EQ(reflection.GetUnknownFields(*message).field_count(), 0);
  }
}

}  // namespace
}  // namespace identity_schemas
