#include "cloud_storage/client.h"

#include "gtest/gtest.h"

namespace cloud_storage {
namespace {

TEST(ObjectNameTest, Parse) {
  auto ok = ParseObjectName("kl://bucket/dir/object.pb.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->bucket, "bucket");
  EXPECT_EQ(ok->object, "dir/object.pb.txt");
  for (const char* bad : {"kl://", "kl:///object", "kl://bucket", "kl://bucket/",
                          "KL://bucket/object", "kl:/bucket/object"}) {
    EXPECT_EQ(ParseObjectName(bad).status().code(), absl::StatusCode::kInvalidArgument) << bad;
  }
}

TEST(ObjectNameTest, IsObjectNameIsCaseSensitive) {
  EXPECT_TRUE(IsObjectName("kl://"));
  EXPECT_FALSE(IsObjectName("Kl://b/o"));
  EXPECT_FALSE(IsObjectName("kl:/b/o"));
  EXPECT_FALSE(IsObjectName("kl:/"));
}

TEST(ClientTest, ReadWithoutTransportIsAClearFailure) {
  Client client;
  auto read = client.ReadObject({"b", "o"});
  EXPECT_EQ(read.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_NE(read.status().message().find("kl://b/o"), std::string::npos);
  EXPECT_EQ(client.WriteObject({"b", "o"}, "x").code(), absl::StatusCode::kUnimplemented);
}

}  // namespace
}  // namespace cloud_storage
