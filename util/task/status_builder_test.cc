#include "util/task/status_builder.h"

#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace util {
namespace {

TEST(StatusBuilderTest, OkStaysOk) {
  absl::Status s = StatusBuilder(absl::OkStatus(), __FILE__, __LINE__);
  EXPECT_TRUE(s.ok());
}

TEST(StatusBuilderTest, HandedOnStatusKeepsCodeMessageAndPayload) {
  absl::Status original = absl::NotFoundError("Empty filename");
  original.SetPayload("type.test/x", absl::Cord("p"));
  absl::Status s = StatusBuilder(absl::Status(original), __FILE__, __LINE__);
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(s.message(), "Empty filename");
  EXPECT_EQ(s.GetPayload("type.test/x").value(), absl::Cord("p"));
}

TEST(StatusBuilderTest, JoinStyles) {
  struct Case {
    const char* name;
    std::string extra;
    int style;  // 0 annotate, 1 append, 2 prepend
    std::string expected;
  } cases[] = {
      {"annotate", "x", 0, "a; x"}, {"append", "x", 1, "ax"},
      {"prepend", "x", 2, "xa"},    {"empty annotate", "", 0, "a"},
      {"empty append", "", 1, "a"}, {"empty prepend", "", 2, "a"},
  };
  for (const Case& c : cases) {
    StatusBuilder b(absl::InternalError("a"), __FILE__, __LINE__);
    if (c.style == 1) b.SetAppend();
    if (c.style == 2) b.SetPrepend();
    b << c.extra;
    absl::Status s = std::move(b);
    EXPECT_EQ(s.message(), c.expected) << c.name;
    EXPECT_EQ(s.code(), absl::StatusCode::kInternal) << c.name;
  }
}

TEST(StatusBuilderTest, SecondConversionYieldsOk) {
  StatusBuilder b(absl::InternalError("a"), __FILE__, __LINE__);
  absl::Status first = std::move(b);
  absl::Status second = std::move(b);
  EXPECT_FALSE(first.ok());
  EXPECT_TRUE(second.ok());
}

absl::Status Fails() { return absl::OutOfRangeError("bad index"); }
absl::StatusOr<int> Seven() { return 7; }
absl::StatusOr<int> NoValue() { return absl::InternalError("no value"); }

absl::Status UseMacros(int* out) {
  ASSIGN_OR_RETURN(int a, Seven());
  *out = a;
  ASSIGN_OR_RETURN(int b, NoValue());
  *out = b;
  return absl::OkStatus();
}

TEST(StatusMacrosTest, ReturnIfErrorAndAssignOrReturn) {
  auto f = []() -> absl::Status {
    RETURN_IF_ERROR(Fails());
    return absl::OkStatus();
  };
  EXPECT_EQ(f().message(), "bad index");
  int out = 0;
  absl::Status s = UseMacros(&out);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(s.message(), "no value");
}

}  // namespace
}  // namespace util
