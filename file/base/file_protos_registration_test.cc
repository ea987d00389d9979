// The file layer's schemas register their descriptors and both message-set
// extensions from static initialisers. This binary links the schema library
// but names none of its generated symbols, so it only passes when the linker
// kept every file.
#include <memory>
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/message.h"
#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"

namespace {

using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::MessageFactory;
using ::identity_schemas::Hex;

const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

TEST(FileProtosRegistrationTest, EveryFileAndMessageIsFoundByName) {
  for (const char* file : {"tech/file/proto/blob_types.proto", "tech/file/proto/types.proto",
                           "file/base/options.proto", "file/base/fileproperties.proto",
                           "file/base/setstatoptions.proto", "file/base/filesystem.proto"}) {
    EXPECT_NE(Pool().FindFileByName(file), nullptr) << file;
  }
  for (const char* message :
       {"file.Options", "file.CopyOptions", "file.SecurityOptions", "file.FileProperties",
        "file.SetStatOptions", "file.CreateDirRecursed", "file.DeleteRecursed",
        "tech.file.StatProto", "tech.file.OpenOptions", "tech.file.SetStatOptions",
        "tech.file.EncryptionProperties", "tech.file.BlobV2ObjectStat"}) {
    const auto* type = Pool().FindMessageTypeByName(message);
    ASSERT_NE(type, nullptr) << message;
    // A generated class stands behind it, not only a descriptor.
    EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(type), nullptr) << message;
  }
}

// Each marker is a known extension of the message set: an item with its type
// id parses into the extension, not into the unknown fields.
TEST(FileProtosRegistrationTest, MessageSetExtensionsAreKnownWhenParsing) {
  struct Case {
    const char* name;
    int number;
    const char* item;  // one message-set item carrying the extension
  };
  for (const Case& c : {
           // group 1 { 2: 55478377, 3: "" }
           Case{"file.CreateDirRecursed.message_set_extension", 55478377,
                "0B 10 E9 90 BA 1A 1A 00 0C"},
           // group 1 { 2: 152383528, 3: { 2: 3 } }
           Case{"file.DeleteRecursed.message_set_extension", 152383528,
                "0B 10 A8 E0 D4 48 1A 02 10 03 0C"},
       }) {
    SCOPED_TRACE(c.name);
    const FieldDescriptor* ext = Pool().FindExtensionByName(c.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->number(), c.number);
    EXPECT_EQ(ext->containing_type()->full_name(), "proto2.bridge.MessageSet");
    const Message* set = MessageFactory::generated_factory()->GetPrototype(ext->containing_type());
    ASSERT_NE(set, nullptr);
    std::unique_ptr<Message> parsed(set->New());
    ASSERT_TRUE(parsed->ParseFromString(Hex(c.item)));
    EXPECT_TRUE(parsed->GetReflection()->HasField(*parsed, ext));
    EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
    EXPECT_EQ(parsed->SerializeAsString(), Hex(c.item));
  }
}

}  // namespace
