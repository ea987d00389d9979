// The local file system back end, registered under "/" (and so serving
// relative paths too).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "file/base/file.h"

namespace file {
namespace {

absl::Status ErrnoStatus(int error, absl::string_view path) {
  std::string message = absl::StrCat(path, ": ", std::strerror(error));
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return absl::NotFoundError(message);
    case EACCES:
    case EPERM:
    case EROFS:
      return absl::PermissionDeniedError(message);
    case EEXIST:
      return absl::AlreadyExistsError(message);
    case EISDIR:
    case EINVAL:
    case ENAMETOOLONG:
      return absl::InvalidArgumentError(message);
    case ENOSPC:
    case EDQUOT:
      return absl::ResourceExhaustedError(message);
    default:
      return absl::InternalError(message);
  }
}

class LocalFile final : public File {
 public:
  LocalFile(std::string name, int fd) : File(std::move(name)), fd_(fd) {}
  ~LocalFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  absl::StatusOr<size_t> Read(void* buffer, size_t size) override {
    if (fd_ < 0) return absl::FailedPreconditionError("File is closed: " + filename());
    while (true) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return ErrnoStatus(errno, filename());
    }
  }

  absl::Status Write(absl::string_view data) override {
    if (fd_ < 0) return absl::FailedPreconditionError("File is closed: " + filename());
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(errno, filename());
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }

  absl::Status Close(const Options&) override {
    if (fd_ < 0) return absl::FailedPreconditionError("File is closed: " + filename());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return ErrnoStatus(errno, filename());
    return absl::OkStatus();
  }

 private:
  int fd_;
};

class LocalFileFactory final : public FileFactory {
 public:
  absl::StatusOr<std::unique_ptr<File>> Open(absl::string_view path,
                                             absl::string_view mode,
                                             const Options&) override {
    int flags;
    if (mode == "r" || mode == "rb") {
      flags = O_RDONLY;
    } else if (mode == "w" || mode == "wb") {
      flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (mode == "a" || mode == "ab") {
      flags = O_WRONLY | O_CREAT | O_APPEND;
    } else {
      return absl::InvalidArgumentError(absl::StrCat("Unsupported file mode \"", mode, "\" for ", path));
    }
    std::string name(path);
    int fd;
    do {
      fd = ::open(name.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoStatus(errno, path);
    return std::unique_ptr<File>(new LocalFile(std::move(name), fd));
  }

  absl::Status Delete(absl::string_view path, const Options&) override {
    std::string name(path);
    if (::unlink(name.c_str()) != 0) return ErrnoStatus(errno, path);
    return absl::OkStatus();
  }
};

const bool kRegistered = [] {
  FileFactory::Register("/", new LocalFileFactory);
  return true;
}();

}  // namespace
}  // namespace file
