#include "engine/file_name_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/types/optional.h"
#include "cloud_storage/client.h"
#include "file/base/file.h"
#include "file/base/file_functions.h"
#include "file/base/fileops.h"
#include "file/base/filestat.h"
#include "file/base/path.h"

namespace veldrana {
namespace {

// Type bits of the stat record's mode (the POSIX st_mode layout).
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kCharacterDevice = 0x2000;
constexpr uint32_t kBlockDevice = 0x6000;

// What a file of mode `mode` is, as a refusal says it; null for a file
// that is no device.
const char* DeviceKind(uint32_t mode) {
  switch (mode & kTypeMask) {
    case kCharacterDevice:
      return "a character device";
    case kBlockDevice:
      return "a block device";
    default:
      return nullptr;
  }
}

absl::Status DeviceRefusal(absl::string_view name, const char* kind) {
  return absl::InvalidArgumentError(absl::StrCat("Cannot read ", name, ": it is ", kind));
}

// The kind of device at `name` (its links followed), or null, looked at
// through an O_PATH descriptor, whose open runs no driver's open: a device
// named plainly is refused without being opened (opening one can act: a
// watchdog arms, a pseudo-terminal master makes a terminal). Null too when
// the name cannot be looked at so; the open then says why. Only a look: the
// name may lead elsewhere by the open, whose descriptor is judged again.
const char* DeviceAtName(absl::string_view name) {
  const std::string path = file::CanonicalName(name);
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  const bool looked = ::fstat(fd, &st) == 0;
  ::close(fd);
  return looked ? DeviceKind(static_cast<uint32_t>(st.st_mode)) : nullptr;
}

}  // namespace

absl::Status CheckFileName(absl::string_view name) {
  if (name.find('\0') == absl::string_view::npos) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("File name holds a NUL byte: ", absl::Utf8SafeCEscape(name)));
}

absl::StatusOr<std::unique_ptr<riegeli::Reader>> OpenLocalInputFile(absl::string_view name) {
  if (absl::Status status = CheckFileName(name); !status.ok()) return status;
  if (const char* kind = DeviceAtName(name)) return DeviceRefusal(name, kind);
  auto reader = std::make_unique<riegeli::FileReader>(name, "r");
  if (reader->ok()) {
    // The file that was opened: a link at the name was resolved by the
    // open, and the name may lead elsewhere by now.
    const absl::optional<uint32_t> mode = reader->OpenFileMode();
    if (mode.has_value()) {
      if (const char* kind = DeviceKind(*mode)) {
        reader->Close();
        return DeviceRefusal(name, kind);
      }
    }
    return reader;
  }
  // The open failed and nothing is read: the name is looked at only to
  // tell a device that this process may not open (or that cannot be opened
  // now) as the device it is, in the refusal's words rather than the
  // open's. The legacy record carries the whole mode, the type bits
  // included; the stat message names files and directories only.
  file::Options options = file::Defaults();
  options.mutable_stat()->set_statmask(tech::file::STAT_MODE);
  FileStat stat;
  if (file::Stat(file::CanonicalName(name), &stat, options).ok()) {
    if (const char* kind = DeviceKind(static_cast<uint32_t>(stat.mode))) {
      return DeviceRefusal(name, kind);
    }
  }
  return reader;
}

absl::StatusOr<std::unique_ptr<riegeli::Reader>> OpenInputFile(absl::string_view name) {
  if (!cloud_storage::IsObjectName(name)) return OpenLocalInputFile(name);
  if (absl::Status status = CheckFileName(name); !status.ok()) return status;
  return riegeli::OpenReader(name);
}

}  // namespace veldrana
