// Test helper: reads a request or reply text as JSON with jsoncpp, the
// parser the tests compare the evaluator's own reading and writing against.
//
//   absl::StatusOr<Json::Value> reply = ParseJsonForTest(text);
//   ASSERT_TRUE(reply.ok()) << reply.status();
//   EXPECT_EQ((*reply)["ok"], true);
//
// For tests only. Thread-safe (no shared state).
#ifndef FRONTEND_JSON_TEST_UTIL_H_
#define FRONTEND_JSON_TEST_UTIL_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "json/reader.h"
#include "json/value.h"

namespace frontend {

// The value of `text` under jsoncpp's default settings, or INVALID_ARGUMENT
// with the parser's errors.
inline absl::StatusOr<Json::Value> ParseJsonForTest(absl::string_view text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    return absl::InvalidArgumentError(errors);
  }
  return value;
}

}  // namespace frontend

#endif  // FRONTEND_JSON_TEST_UTIL_H_
