#include "file/base/file_functions.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "file/base/file.h"
#include "file/base/path.h"

namespace file {
namespace {

// Resolves the cleaned `path`; the look-up's own reason is replaced.
absl::Status FindForStat(absl::string_view path, FileFactory** factory, const Options& options) {
  const std::string cleaned = CleanPath(path);
  if (!FindFactoryOrLocal(cleaned, factory, options).ok()) {
    return absl::InvalidArgumentError(absl::StrCat("FileFactory not found for file: ", cleaned));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status Stat(absl::string_view path, tech::file::StatProto* stat, const Options& options) {
  FileFactory* factory = nullptr;
  if (absl::Status found = FindForStat(path, &factory, options); !found.ok()) return found;
  return factory->Stat(path, stat, options);
}

absl::Status Stat(absl::string_view path, FileStat* stat, const Options& options) {
  FileFactory* factory = nullptr;
  if (absl::Status found = FindForStat(path, &factory, options); !found.ok()) return found;
  return factory->Stat(path, stat, options);
}

absl::Status Exists(absl::string_view path, const Options& options) {
  Options copy = options;
  copy.mutable_stat()->set_statmask(tech::file::STAT_NONE);
  FileStat scratch;
  return Stat(path, &scratch, copy);
}

absl::Status IsDirectory(absl::string_view path, const Options& options) {
  if (IsFileFactoryRoot(path)) return absl::OkStatus();
  Options copy = options;
  copy.mutable_stat()->set_statmask(tech::file::STAT_FILE_TYPE);
  FileStat scratch;
  absl::Status status = Stat(path, &scratch, copy);
  if (!status.ok()) return status;
  if (scratch.IsDirectory()) return absl::OkStatus();
  return absl::FailedPreconditionError(absl::StrCat(path, " exists, but is not a directory"));
}

absl::Status StatSize(File* file, int64_t* size, const Options& options) {
  Options copy = options;
  copy.mutable_stat()->set_statmask(tech::file::STAT_LENGTH);
  FileStat scratch;
  absl::Status status = file->Stat(&scratch, copy);
  *size = status.ok() ? scratch.length : -1;
  return status;
}

}  // namespace file

bool IsFileFactoryRoot(absl::string_view path) {
  return file::Basename(path).empty() && file::Dirname(path) == "/";
}
