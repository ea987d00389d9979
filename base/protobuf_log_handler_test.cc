#include "base/protobuf_log_handler.h"

#include <string>

#include "absl/strings/match.h"
#include "base/log_capture.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"

namespace {

// The binary runs start-up first (INIT_QUORIX), whose module initialiser
// installed the handler: a parse that misses required fields is logged by
// the protobuf library as one ERROR line of ours.
TEST(ProtobufLogHandlerTest, LibraryErrorsBecomeLogLines) {
  base_logging::LogCapture capture;
  google::protobuf::UninterpretedOption::NamePart part;
  EXPECT_FALSE(part.ParseFromString(""));
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, base_logging::ERROR);
  EXPECT_TRUE(absl::StrContains(entries[0].message,
                                "google.protobuf.UninterpretedOption.NamePart\" because it is "
                                "missing required fields: name_part, is_extension"))
      << entries[0].message;
  // Located in the library's own source, not here.
  EXPECT_NE(entries[0].basename, "protobuf_log_handler.cc");
  EXPECT_NE(entries[0].basename, "protobuf_log_handler_test.cc");
}

TEST(ProtobufLogHandlerTest, InstallingAgainChangesNothing) {
  InstallProtobufLogHandler();
  base_logging::LogCapture capture;
  google::protobuf::UninterpretedOption::NamePart part;
  EXPECT_FALSE(part.ParseFromString(""));
  EXPECT_EQ(capture.entries().size(), 1u);
}

}  // namespace
