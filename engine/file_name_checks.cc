#include "engine/file_name_checks.h"

#include <sys/stat.h>

#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "cloud_storage/client.h"

namespace veldrana {

absl::Status CheckFileName(absl::string_view name) {
  if (name.find('\0') == absl::string_view::npos) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("File name holds a NUL byte: ", absl::Utf8SafeCEscape(name)));
}

absl::Status CheckLocalInputFile(absl::string_view name) {
  if (absl::Status status = CheckFileName(name); !status.ok()) return status;
  // The file layer offers no look at a path's type yet, so the type is read
  // here, by the name the reader is about to open.
  const std::string path(name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return absl::OkStatus();
  const char* kind = nullptr;
  if (S_ISDIR(st.st_mode)) {
    kind = "a directory";
  } else if (S_ISCHR(st.st_mode)) {
    kind = "a character device";
  } else if (S_ISBLK(st.st_mode)) {
    kind = "a block device";
  }
  if (kind == nullptr) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("Cannot read ", name, ": it is ", kind));
}

absl::Status CheckInputFile(absl::string_view name) {
  if (cloud_storage::IsObjectName(name)) return CheckFileName(name);
  return CheckLocalInputFile(name);
}

}  // namespace veldrana
