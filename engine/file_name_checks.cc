#include "engine/file_name_checks.h"

#include <memory>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "cloud_storage/client.h"
#include "file/localfile/localfile.h"

namespace veldrana {
namespace {

// What a refused device is, as the refusal says it; null for none.
const char* DeviceKind(file::localfile::InputDevice device) {
  switch (device) {
    case file::localfile::InputDevice::kCharacter:
      return "a character device";
    case file::localfile::InputDevice::kBlock:
      return "a block device";
    case file::localfile::InputDevice::kNone:
      break;
  }
  return nullptr;
}

}  // namespace

absl::Status CheckFileName(absl::string_view name) {
  if (name.find('\0') == absl::string_view::npos) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("File name holds a NUL byte: ", absl::Utf8SafeCEscape(name)));
}

absl::StatusOr<std::unique_ptr<riegeli::Reader>> OpenLocalInputFile(absl::string_view name) {
  if (absl::Status status = CheckFileName(name); !status.ok()) return status;
  // The file layer judges the file on a descriptor that opens nothing and
  // opens that very file: a device is refused there, never opened.
  std::unique_ptr<riegeli::FileReader> reader = riegeli::FileReader::OpenLocalInput(name);
  if (const char* kind = DeviceKind(reader->refused_device())) {
    return absl::InvalidArgumentError(absl::StrCat("Cannot read ", name, ": it is ", kind));
  }
  return reader;
}

absl::StatusOr<std::unique_ptr<riegeli::Reader>> OpenInputFile(absl::string_view name) {
  if (!cloud_storage::IsObjectName(name)) return OpenLocalInputFile(name);
  if (absl::Status status = CheckFileName(name); !status.ok()) return status;
  return riegeli::OpenReader(name);
}

}  // namespace veldrana
