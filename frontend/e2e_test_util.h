// Test helpers shared by the end-to-end tests of the evaluator process.
#ifndef FRONTEND_E2E_TEST_UTIL_H_
#define FRONTEND_E2E_TEST_UTIL_H_

#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "absl/strings/string_view.h"

#include "base/child_process_test_util.h"

namespace frontend {

// The whole content of a file (the evaluator's standard error, a saved
// placement or script); empty when it cannot be read.
using base_testing::ReadFileOrEmpty;

// Creates or empties the file at `path` and writes `contents` to it.
inline void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Writes all of `bytes` to `fd`, resuming after a signal and a short write;
// false when a write fails.
inline bool WriteAll(int fd, absl::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The reply line of a successful status.
inline constexpr char kOk[] = R"({"message":"","ok":true})";

// The reply line of a failed status with `message`, as the evaluator writes
// it (quotes and backslashes escaped; other characters must need no
// escaping).
inline std::string FailedReply(const std::string& message) {
  std::string escaped;
  for (const char c : message) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "{\"message\":\"" + escaped + "\",\"ok\":false}";
}

}  // namespace frontend

#endif  // FRONTEND_E2E_TEST_UTIL_H_
