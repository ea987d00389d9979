#include "riegeli/file_status.h"

#include <string.h>

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace riegeli::internal {
namespace {

// Error numbers of the system run from 1 to below 4096 (the kernel's limit);
// only the first few hundred have texts.
constexpr int kLastErrorNumber = 4095;

// The system's text at the end of `message` (after its last ": "), or empty
// when the end is not the text of an error number.
absl::string_view SystemText(absl::string_view message) {
  const size_t colon = message.rfind(": ");
  if (colon == absl::string_view::npos) return {};
  const absl::string_view text = message.substr(colon + 2);
  for (int error = 1; error <= kLastErrorNumber; ++error) {
    // strerrordesc_np, unlike strerror, is thread-safe; null past the known
    // numbers.
    const char* description = ::strerrordesc_np(error);
    if (description == nullptr) continue;
    if (text == description) return text;
  }
  return {};
}

}  // namespace

absl::Status FileFailure(absl::string_view path, absl::Status status) {
  if (status.ok()) return status;
  const absl::string_view text = SystemText(status.message());
  if (text.empty()) return status;
  return absl::Status(status.code(), absl::StrCat(path, ": ", text));
}

}  // namespace riegeli::internal
