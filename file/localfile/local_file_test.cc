/*
 * Tests the local back end through the generic file functions: that it is the factory chosen for
 * relative, absolute and /tmp paths, that contents round-trip byte for byte with stat, positioned
 * reads and delete, and which status codes failed opens give. Each test gets a fresh temporary
 * directory.
 */
#include <string>

#include "absl/strings/cord.h"
#include "base/child_process_test_util.h"
#include "base/quorixinit.h"
#include "file/base/file.h"
#include "file/base/file_functions.h"
#include "gtest/gtest.h"

DECLARE_MODULE_INITIALIZER(localfile);

namespace {

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start-up runs the module; the call is a no-op once it has run.
    REQUIRE_MODULE_INITIALIZED(localfile);
    dir_ = base_testing::MakeTempDir("local_file_test");
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(LocalFileTest, RegisteredAsTheLocalFactory) {
  FileFactory* local = file::FindLocalFactory();
  ASSERT_NE(local, nullptr);
  FileFactory* factory = nullptr;
  for (const char* path : {"relative/name.txt", "/abs/x", "/tmp/x"}) {
    ASSERT_TRUE(file::FindFactoryOrLocal(path, &factory, file::Defaults()).ok()) << path;
    EXPECT_EQ(factory, local) << path;
  }
}

TEST_F(LocalFileTest, WriteThenReadBack) {
  const std::string path = Path("roundtrip");
  // The \r\n checks that nothing rewrites line ends; the text is 18 bytes.
  ASSERT_TRUE(file::SetContents(path, "line one\r\nline two", file::Defaults()).ok());
  std::string contents;
  ASSERT_TRUE(file::GetContents(path, &contents, file::Defaults()).ok());
  EXPECT_EQ(contents, "line one\r\nline two");
  EXPECT_TRUE(file::Exists(path, file::Defaults()).ok());
  EXPECT_TRUE(file::IsDirectory(dir_, file::Defaults()).ok());
  // A regular file answers IsDirectory with FailedPrecondition, not NotFound.
  EXPECT_TRUE(absl::IsFailedPrecondition(file::IsDirectory(path, file::Defaults())));

  File* f = nullptr;
  ASSERT_TRUE(file::Open(path, "r", &f, file::Defaults()).ok());
  EXPECT_EQ(f->Size(), 18);
  char buffer[4];
  // Reading 4 bytes at 16 of 18 yields only the last 2, "wo".
  EXPECT_EQ(f->PRead(16, buffer, 4), 2);
  EXPECT_EQ(std::string(buffer, 2), "wo");
  EXPECT_TRUE(f->Close(file::Defaults()).ok());

  EXPECT_TRUE(file::Delete(path, file::Defaults()).ok());
  EXPECT_EQ(file::Delete(path, file::Defaults()).code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(file::Exists(path, file::Defaults()).code(), absl::StatusCode::kNotFound);
}

TEST_F(LocalFileTest, OpenFailures) {
  File* f = nullptr;
  absl::Status missing = file::Open(Path("does_not_exist"), "r", &f, file::Defaults());
  EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound);
  // The message must name the missing path.
  EXPECT_NE(missing.message().find("does_not_exist"), std::string::npos);
  EXPECT_EQ(f, nullptr);
  // "q" is no open mode, so the factory refuses it with InvalidArgument and leaves f null.
  EXPECT_EQ(file::Open(Path("x"), "q", &f, file::Defaults()).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(f, nullptr);
}

}  // namespace
