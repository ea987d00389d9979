#include "engine/file_name_checks.h"

#include <memory>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "cloud_storage/client.h"
#include "file/localfile/localfile.h"

namespace veldrana {

absl::Status CheckFileName(absl::string_view name) {
  if (name.find('\0') == absl::string_view::npos) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("File name holds a NUL byte: ", absl::Utf8SafeCEscape(name)));
}

absl::StatusOr<std::unique_ptr<riegeli::Reader>> OpenLocalInputFile(absl::string_view name) {
  if (absl::Status status = CheckFileName(name); !status.ok()) return status;
  // The file layer judges the file on a descriptor that opens nothing and
  // opens that very file: a device, or a file of the kernel's pseudo file
  // systems, is refused there, never opened.
  std::unique_ptr<riegeli::FileReader> reader = riegeli::FileReader::OpenLocalInput(name);
  if (reader->refused_device() != file::localfile::InputDevice::kNone) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Cannot read ", name, ": it is ",
        file::localfile::RefusedInputKind(reader->refused_device())));
  }
  return reader;
}

absl::StatusOr<std::unique_ptr<riegeli::Reader>> OpenInputFile(absl::string_view name) {
  if (!cloud_storage::IsObjectName(name)) return OpenLocalInputFile(name);
  if (absl::Status status = CheckFileName(name); !status.ok()) return status;
  return riegeli::OpenReader(name);
}

}  // namespace veldrana
