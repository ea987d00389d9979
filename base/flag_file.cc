#include "base/flag_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/regular_file.h"

namespace base {
namespace {

absl::Status SystemError(int error) {
  return absl::Status(absl::ErrnoToStatusCode(error), std::strerror(error));
}

absl::Status TooLarge() {
  return absl::ResourceExhaustedError(
      absl::StrCat("larger than ", kMaxFlagFileBytes, " bytes"));
}

}  // namespace

absl::StatusOr<std::string> ReadFlagFile(const std::string& path) {
  // A flag file is named by whoever starts the process: a file the kernel
  // makes (/proc, /sys) is no flag file, and its read can act.
  RegularFileContents contents = ReadRegularFile(
      path.c_str(), static_cast<size_t>(kMaxFlagFileBytes), KernelFiles::kRefused);
  switch (contents.outcome) {
    case RegularFileContents::Outcome::kRead:
      return std::move(contents.bytes);
    case RegularFileContents::Outcome::kNotOpened:
      if (contents.error == EINVAL) return absl::FailedPreconditionError("not a regular file");
      return SystemError(contents.error);
    case RegularFileContents::Outcome::kTooLarge:
      return TooLarge();
    case RegularFileContents::Outcome::kReadFailed:
      return SystemError(contents.error);
  }
  return SystemError(EIO);
}

}  // namespace base
