// The schema library registers every file's descriptor and every extension
// from static initialisers. This binary links the library but names none of
// its generated symbols, so it only passes when the linker kept every file.
#include <memory>
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"

namespace identity_schemas {
namespace {

using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;

const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

TEST(RegistrationTest, EveryFileIsInTheGeneratedPool) {
  for (const std::string& file : SchemaFiles()) {
    EXPECT_NE(Pool().FindFileByName(file), nullptr) << file;
  }
}

// One record of the extension `ext`: the last value of its enum, or an empty
// message.
std::string OptionRecord(const FieldDescriptor& ext) {
  std::string bytes;
  ::google::protobuf::io::StringOutputStream stream(&bytes);
  {
    ::google::protobuf::io::CodedOutputStream out(&stream);
    const uint32_t number = static_cast<uint32_t>(ext.number());
    if (ext.type() == FieldDescriptor::TYPE_MESSAGE) {
      out.WriteTag(number << 3 | 2);
      out.WriteVarint32(0);
    } else {
      out.WriteTag(number << 3);
      const google::protobuf::EnumDescriptor* type = ext.enum_type();
      out.WriteVarint64(static_cast<uint64_t>(type->value(type->value_count() - 1)->number()));
    }
  }
  return bytes;
}

// Each extension is found by name in the pool and, through the registry of
// generated extensions, parsed as a known field of its options message
// rather than kept as an unknown one.
TEST(RegistrationTest, ExtensionsAreKnownByNameAndWhenParsing) {
  struct Case {
    const char* name;
    const Message* extendee;
  };
  const ::google::protobuf::FieldOptions field_options;
  const ::google::protobuf::EnumValueOptions enum_value_options;
  for (const Case& c : {
           Case{"datapol.semantic_type", &field_options},
           Case{"datapol.qualifier", &field_options},
           Case{"logs_proto.id_type", &field_options},
           Case{"proto_compare.redaction", &field_options},
           Case{"rpcreplay.processing", &field_options},
           Case{"datapol.classification.options", &enum_value_options},
       }) {
    SCOPED_TRACE(c.name);
    const FieldDescriptor* ext = Pool().FindExtensionByName(c.name);
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(ext->containing_type(), c.extendee->GetDescriptor());

    std::unique_ptr<Message> options(c.extendee->New());
    ASSERT_TRUE(options->ParseFromString(OptionRecord(*ext)));
    EXPECT_TRUE(options->GetReflection()->HasField(*options, ext));
    EXPECT_EQ(options->GetReflection()->GetUnknownFields(*options).field_count(), 0);
  }
}

}  // namespace
}  // namespace identity_schemas
