/*
 * Tests the space's text and canonical code for every file code and two out-of-range codes, its
 * lookup by name, the mapping of each canonical code and of file-space statuses to file codes, and
 * the prefixing done by ToFileStatus. The table tests loop over cases and stream the code or
 * status string into each failure, so a failing row can be identified.
 */
#include "file/base/file_error_space.h"

#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "util/task/status.h"

namespace {

TEST(FileErrorSpaceTest, TextsAndCanonicalCodes) {
  const util::ErrorSpace* space = file::FileErrorSpace();
  EXPECT_EQ(space->SpaceName(), "file");
  struct Case {
    int code;
    const char* text;
    absl::StatusCode canonical;
  };
  // Rows 17 and -1 lie outside the table and check the fallback text and UNKNOWN.
  for (const Case& c : {
           Case{0, "no error", absl::StatusCode::kOk},
           Case{1, "invalid argument", absl::StatusCode::kInvalidArgument},
           Case{2, "deadline exceeded", absl::StatusCode::kDeadlineExceeded},
           Case{3, "not found", absl::StatusCode::kNotFound},
           Case{4, "already exists", absl::StatusCode::kAlreadyExists},
           Case{5, "permission denied", absl::StatusCode::kPermissionDenied},
           Case{6, "wrong type", absl::StatusCode::kFailedPrecondition},
           Case{7, "directory is not empty", absl::StatusCode::kFailedPrecondition},
           Case{8, "out of space", absl::StatusCode::kResourceExhausted},
           Case{9, "past end of file", absl::StatusCode::kOutOfRange},
           Case{10, "unknown error", absl::StatusCode::kUnknown},
           Case{11, "operation is not supported", absl::StatusCode::kUnimplemented},
           Case{12, "internal error", absl::StatusCode::kInternal},
           Case{13, "temporary error", absl::StatusCode::kUnavailable},
           Case{14, "data loss", absl::StatusCode::kDataLoss},
           Case{15, "error occurred but not propagated correctly to fileop.",
                absl::StatusCode::kUnknown},
           Case{16, "failed precondition", absl::StatusCode::kFailedPrecondition},
           Case{17, "Unknown error code: 17", absl::StatusCode::kUnknown},
           Case{-1, "Unknown error code: -1", absl::StatusCode::kUnknown},
       }) {
    // The code is streamed so that a failure shows which row broke.
    EXPECT_EQ(space->CodeToString(c.code), c.text) << c.code;
    EXPECT_EQ(space->CanonicalCode(c.code), c.canonical) << c.code;
  }
}

TEST(FileErrorSpaceTest, RegisteredUnderItsName) {
  // Passes only if the static-initialization registration ran before the test.
  EXPECT_EQ(util::FindErrorSpace("file"), file::FileErrorSpace());
  // Code 7's table row maps to kFailedPrecondition, and the string form joins the space name, the
  // code text and the message.
  const absl::Status s = util::ErrorSpace::MakeStatus(file::FileErrorSpace(), 7, "d");
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(util::StatusToString(s), "file::directory is not empty: d");
}

TEST(FileErrorSpaceTest, ToFileErrorCode) {
  struct Case {
    absl::Status status;
    int file_code;
  };
  // The first seventeen rows cover every canonical number 0 to 16 in order, and raw codes 17 and
  // 1000 exercise the clamp to UNKNOWN.
  const Case cases[] = {
      {absl::OkStatus(), 0},
      {absl::CancelledError("x"), 10},
      {absl::UnknownError("x"), 10},
      {absl::InvalidArgumentError("x"), 1},
      {absl::DeadlineExceededError("x"), 2},
      {absl::NotFoundError("x"), 3},
      {absl::AlreadyExistsError("x"), 4},
      {absl::PermissionDeniedError("x"), 5},
      {absl::ResourceExhaustedError("x"), 8},
      {absl::FailedPreconditionError("x"), 16},
      {absl::AbortedError("x"), 10},
      {absl::OutOfRangeError("x"), 9},
      {absl::UnimplementedError("x"), 11},
      {absl::InternalError("x"), 12},
      {absl::UnavailableError("x"), 13},
      {absl::DataLossError("x"), 14},
      {absl::UnauthenticatedError("x"), 5},
      {absl::Status(static_cast<absl::StatusCode>(17), "x"), 10},
      {absl::Status(static_cast<absl::StatusCode>(1000), "x"), 10},
      // A file-space status keeps codes 0 to 15 only.
      {util::ErrorSpace::MakeStatus(file::FileErrorSpace(), 7, "x"), 7},
      {util::ErrorSpace::MakeStatus(file::FileErrorSpace(), 15, "x"), 15},
      {util::ErrorSpace::MakeStatus(file::FileErrorSpace(), 16, "x"), 10},
      {util::ErrorSpace::MakeStatus(file::FileErrorSpace(), 99, "x"), 10},
      {util::ErrorSpace::MakeStatus(file::FileErrorSpace(), -3, "x"), 10},
  };
  for (const Case& c : cases) {
    // Printing the status makes a file-space row distinguishable from a canonical row with the
    // same code.
    EXPECT_EQ(file::ToFileErrorCode(c.status), c.file_code) << util::StatusToString(c.status);
  }
}

TEST(FileErrorSpaceTest, ToFileStatus) {
  // NotFound maps to file code 3, whose row keeps kNotFound as the canonical code.
  const absl::Status once = file::ToFileStatus(absl::NotFoundError("x"));
  EXPECT_EQ(once.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(once.message(), "canonical: x");
  // Checks that the result really belongs to the file space and not just to a canonical status
  // with a matching code.
  const auto [space, code] = util::GetErrorSpaceAndCode(once);
  EXPECT_EQ(util::ResolveErrorSpace(space), file::FileErrorSpace());
  EXPECT_EQ(code, 3);
  EXPECT_EQ(util::StatusToString(once), "file::not found: canonical: x");

  // The prefix again on a second conversion.
  const absl::Status twice = file::ToFileStatus(once);
  // ToFileStatus adds the prefix without checking whether one is already there.
  EXPECT_EQ(twice.message(), "canonical: canonical: x");
  // Code 3 lies within 0 to 15, so it survives the second conversion unchanged.
  EXPECT_EQ(file::ToFileErrorCode(twice), 3);

  // OK converts through file code 0, whose canonical code is kOk, so the result is OK.
  EXPECT_TRUE(file::ToFileStatus(absl::OkStatus()).ok());
  // FAILED_PRECONDITION becomes file code 16, which a second conversion
  // turns into 10 ("unknown error").
  const absl::Status precondition = file::ToFileStatus(absl::FailedPreconditionError("p"));
  // Canonical FAILED_PRECONDITION maps to 16, which has its own text.
  EXPECT_EQ(util::StatusToString(precondition), "file::failed precondition: canonical: p");
  // As a file-space status, 16 is above kLastKeptCode, so the second conversion yields 10.
  EXPECT_EQ(util::StatusToString(file::ToFileStatus(precondition)),
            "file::unknown error: canonical: canonical: p");
}

}  // namespace
