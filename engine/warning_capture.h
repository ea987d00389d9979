// Test helper: collects the WARNING log lines written while it is alive.
//
//   WarningCapture capture;
//   ...code that may log...
//   EXPECT_THAT(capture.text(), HasSubstr("No available columns"));
//
// For tests only. Only one capture may be alive at a time; it restores the
// previous WARNING logger when destroyed.
#ifndef ENGINE_WARNING_CAPTURE_H_
#define ENGINE_WARNING_CAPTURE_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "absl/strings/string_view.h"
#include "base/logger.h"

namespace veldrana {
namespace testing_util {

class WarningCapture : public base_logging::Logger {
 public:
  static constexpr int kWarning = 1;

  WarningCapture() {
    previous_ = base_logging::GetLoggerForSeverity(kWarning, /*create=*/false);
    base_logging::SetLoggerForSeverity(kWarning, this);
    // Handed out: the logging layer does not take ownership of this capture.
    base_logging::GetLoggerForSeverity(kWarning, /*create=*/false);
  }
  ~WarningCapture() override { base_logging::SetLoggerForSeverity(kWarning, previous_); }

  void Write(bool, int64_t, const char* message, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(message, length);
  }
  void Flush() override {}
  uint32_t LogSize() override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<uint32_t>(text_.size());
  }

  // Everything captured so far.
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

  // Number of times `needle` occurs in the captured text.
  int Count(absl::string_view needle) {
    const std::string captured = text();
    const absl::string_view all = captured;
    int count = 0;
    for (size_t at = all.find(needle); at != absl::string_view::npos;
         at = all.find(needle, at + needle.size())) {
      ++count;
    }
    return count;
  }

 private:
  base_logging::Logger* previous_ = nullptr;
  std::mutex mu_;
  std::string text_;
};

}  // namespace testing_util
}  // namespace veldrana

#endif  // ENGINE_WARNING_CAPTURE_H_
