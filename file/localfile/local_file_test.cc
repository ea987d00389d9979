#include <cstdlib>
#include <string>

#include "file/base/file.h"
#include "gtest/gtest.h"

namespace {

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TEST_TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/local_file_test_" + name;
}

TEST(LocalFileTest, WriteThenReadBack) {
  const std::string path = TempPath("roundtrip");
  ASSERT_TRUE(file::SetContents(path, "line one\r\nline two", file::Defaults()).ok());
  std::string contents;
  ASSERT_TRUE(file::GetContents(path, &contents, file::Defaults()).ok());
  EXPECT_EQ(contents, "line one\r\nline two");
  EXPECT_TRUE(file::Delete(path, file::Defaults()).ok());
  EXPECT_EQ(file::Delete(path, file::Defaults()).code(), absl::StatusCode::kNotFound);
}

TEST(LocalFileTest, OpenFailures) {
  auto missing = file::Open(TempPath("does_not_exist"), "r", file::Defaults());
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_NE(missing.status().message().find("does_not_exist"), std::string::npos);
  auto bad_mode = file::Open(TempPath("x"), "q", file::Defaults());
  EXPECT_EQ(bad_mode.status().code(), absl::StatusCode::kInvalidArgument);
  auto other_scheme = file::Open("kl://bucket/object", "r", file::Defaults());
  EXPECT_EQ(other_scheme.status().code(), absl::StatusCode::kUnimplemented);
}

TEST(LocalFileTest, RelativePathsAreLocal) {
  EXPECT_EQ(FileFactory::ForPath("relative/name.txt"), FileFactory::ForPath("/abs"));
  EXPECT_NE(FileFactory::ForPath("/abs"), nullptr);
}

}  // namespace
