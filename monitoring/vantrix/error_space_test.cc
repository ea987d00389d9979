/*
 * Tests the error space through its public hooks: every named code and its canonical mapping,
 * out-of-range codes at both ends of the int range, lookup by the registered name, and a status
 * built in the space, taken back apart into space and code and rendered as text.
 */
#include "monitoring/vantrix/error_space.h"

#include <string>
#include <variant>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "util/task/status.h"

namespace monitoring::vantrix {
namespace {

TEST(VantrixErrorSpaceTest, NamesAndCanonicalCodes) {
  const util::ErrorSpace* space = VantrixErrorSpace();
  EXPECT_EQ(space->SpaceName(), "monitoring_vantrix");
  const char* const names[] = {
      "OK",
      "ERROR_INVALID_DESCRIPTOR",
      "ERROR_INVALID_FIELD",
      "ERROR_INVALID_HIERARCHY",
      "ERROR_INVALID_PREDICATE",
      "ERROR_INVALID_STREAM_ID",
      "ERROR_INVALID_OPERATOR",
      "ERROR_INVALID_METRIC",
      "ERROR_RPC_FAILED",
      "ERROR_RESPONSE_TOO_LARGE",
      "ERROR_UNKNOWN_ROOT",
      "ERROR_PROTOCOL",
      "ERROR_NO_ATTACHED_COLLECTORS",
      "ERROR_DEADLINE_EXCEEDED",
      "ERROR_SESSION_UNAVAILABLE",
      "ERROR_TOO_MANY_CLIENTS",
      "ERROR_VANTRIX_UNAVAILABLE",
      "ERROR_SAMPLE_DISCARDED",
  };
  // 18 is the count of names in the table, so this loop covers every named code exactly once.
  for (int code = 0; code < 18; ++code) {
    EXPECT_EQ(space->CodeToString(code), names[code]) << code;
    EXPECT_EQ(space->CanonicalCode(code), absl::StatusCode::kUnknown) << code;
  }
  // "ERROR_VANTRIX_UNAVAILABLE" is 6 + 8 + 11 = 25 characters; the check catches a misspelling
  // that the table above would share.
  EXPECT_EQ(space->CodeToString(16).size(), 25u);
  // The last value is INT_MIN, written as -2147483647 - 1 because the literal 2147483648 does not
  // fit an int; formatting it must give the same "-2147483648" as std::to_string.
  for (int code : {18, -1, 1 << 30, -2147483647 - 1}) {
    EXPECT_EQ(space->CodeToString(code), "UNKNOWN:" + std::to_string(code));
    EXPECT_EQ(space->CanonicalCode(code), absl::StatusCode::kUnknown) << code;
  }
  EXPECT_EQ(space->CodeToString(18), "UNKNOWN:18");
  EXPECT_EQ(space->CodeToString(-1), "UNKNOWN:-1");
}

TEST(VantrixErrorSpaceTest, StatusesResolveToTheRegisteredSpace) {
  EXPECT_EQ(util::FindErrorSpace("monitoring_vantrix"), VantrixErrorSpace());
  // Code 7 is the eighth table entry, ERROR_INVALID_METRIC; the status itself carries canonical
  // code UNKNOWN, as every code of this space does.
  const absl::Status status = util::ErrorSpace::MakeStatus(VantrixErrorSpace(), 7, "bad metric");
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  const auto [ref, code] = util::GetErrorSpaceAndCode(status);
  // Resolving the space reference back to the same pointer relies on the REGISTER_ERROR_SPACE
  // registration having run before the test.
  const util::ErrorSpace* space = util::ResolveErrorSpace(ref);
  EXPECT_EQ(space, VantrixErrorSpace());
  EXPECT_EQ(code, 7);
  EXPECT_EQ(space->CodeToString(code), "ERROR_INVALID_METRIC");
  EXPECT_EQ(util::StatusToString(status), "monitoring_vantrix::ERROR_INVALID_METRIC: bad metric");
  // Code 0 makes an OK status, as in every space.
  EXPECT_TRUE(util::ErrorSpace::MakeStatus(VantrixErrorSpace(), 0, "fine").ok());
}

}  // namespace
}  // namespace monitoring::vantrix
