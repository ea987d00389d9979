#include "engine/file_name_checks.h"

#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "cloud_storage/client.h"
#include "file/base/file_functions.h"
#include "file/base/fileops.h"
#include "file/base/filestat.h"
#include "file/base/path.h"

namespace veldrana {
namespace {

// Type bits of the stat record's mode (the POSIX st_mode layout).
constexpr int32_t kTypeMask = 0xF000;
constexpr int32_t kCharacterDevice = 0x2000;
constexpr int32_t kBlockDevice = 0x6000;

}  // namespace

absl::Status CheckFileName(absl::string_view name) {
  if (name.find('\0') == absl::string_view::npos) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("File name holds a NUL byte: ", absl::Utf8SafeCEscape(name)));
}

absl::Status CheckLocalInputFile(absl::string_view name) {
  if (absl::Status status = CheckFileName(name); !status.ok()) return status;
  // The legacy record carries the whole mode, the type bits included; the
  // stat message names files and directories only.
  FileStat stat;
  if (!file::Stat(file::CanonicalName(name), &stat, file::Defaults()).ok()) {
    return absl::OkStatus();
  }
  const char* kind = nullptr;
  switch (stat.mode & kTypeMask) {
    case kCharacterDevice:
      kind = "a character device";
      break;
    case kBlockDevice:
      kind = "a block device";
      break;
  }
  if (kind == nullptr) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("Cannot read ", name, ": it is ", kind));
}

absl::Status CheckInputFile(absl::string_view name) {
  if (cloud_storage::IsObjectName(name)) return CheckFileName(name);
  return CheckLocalInputFile(name);
}

}  // namespace veldrana
