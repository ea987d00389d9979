#include "base/flag_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Closes the descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace

absl::StatusOr<std::string> ReadFlagFile(const std::string& path) {
  const Descriptor fd(OpenRegularFileForReading(path.c_str()));
  if (fd.get() < 0) {
    if (errno == EINVAL) return absl::FailedPreconditionError("not a regular file");
    return SystemError(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemError(errno);
  if (st.st_size > kMaxFlagFileBytes) return TooLarge();
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  // Whole reads of a fixed size: some files (/proc/self/pagemap) refuse
  // reads of other sizes.
  char chunk[1 << 14];
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno);
    if (n == 0) break;
    // A file that is longer than its length said, or grew meanwhile.
    if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFlagFileBytes)) {
      return TooLarge();
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace base
