/*
 * Implements the path-level file operations on top of the factory look-up. Each call cleans the
 * path, resolves its FileFactory through FindFactoryOrLocal, and forwards the call to that
 * factory. Directory creation treats "." and factory roots as already present, and the recursive
 * form walks up through missing parents. Copy opens the source, builds the destination options
 * from the copy settings, carries copyable extended attributes and the encryption mode across, can
 * resume from the destination's position, and merges the close status into the copy status.
 * Exists, IsDirectory and StatSize are Stat calls narrowed by a stat mask.
 */
#include "file/base/file_functions.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "file/base/copy.h"
#include "file/base/file.h"
#include "file/base/filesystem.pb.h"
#include "file/base/path.h"
#include "util/task/status.h"

namespace file {
namespace {

// Resolves the cleaned `path`; the look-up's own reason is replaced.
absl::Status FindForStat(absl::string_view path, FileFactory** factory, const Options& options) {
  // The path is cleaned only for the look-up; Stat still passes its original path to the factory.
  const std::string cleaned = CleanPath(path);
  if (!FindFactoryOrLocal(cleaned, factory, options).ok()) {
    return absl::InvalidArgumentError(absl::StrCat("FileFactory not found for file: ", cleaned));
  }
  return absl::OkStatus();
}

// The Any type URL under which a source's copyable extended attributes are
// asked for.
constexpr absl::string_view kCopyableExtendedAttributesUrl =
    "type.googleapis.com/tech.file.CopyableExtendedAttributes";

// Closes `file`; the status is not wanted.
void CloseIgnoringStatus(File* file, const Options& options) { file->Close(options).IgnoreError(); }

// One step of RecursivelyCreateDir: `path` itself, then, when its parent is
// missing, the parent first.
absl::Status RecursivelyCreateDirInFactory(FileFactory* factory, absl::string_view path,
                                           const Options& options) {
  // Tries the directory itself first and climbs only on a NotFound code. For "/a/b/c" with "/a"
  // present: c fails with NotFound, b fails with NotFound, and "/a" gives AlreadyExists, which
  // resolves to OK. Then "/a/b" and "/a/b/c" are created on the way back down.
  absl::Status s = internal::CreateDirIfMissing(factory, path, options);
  if (s.ok()) return s;
  if (util::HasMessageSetPayload(s)) {
    proto2::bridge::MessageSet message_set = util::GetStatusMessageSet(s);
    if (message_set.HasExtension(CreateDirRecursed::message_set_extension)) {
      // The factory created the parents itself; the marker was for us only.
      message_set.ClearExtension(CreateDirRecursed::message_set_extension);
      // The status is rebuilt from its own error space, code and message, minus the marker, and
      // returned without climbing further.
      const auto [space, code] = util::GetErrorSpaceAndCode(s);
      return util::ErrorSpace::MakeStatusWithPayload(util::ResolveErrorSpace(space), code,
                                                    s.message(), &message_set);
    }
  }
  // The code as its own error space numbers it, compared with the canonical
  // NOT_FOUND number.
  if (util::GetErrorSpaceAndCode(s).second != static_cast<int>(absl::StatusCode::kNotFound) ||
      path.empty()) {
    return s;
  }
  if (absl::Status parent = RecursivelyCreateDirInFactory(factory, Dirname(path), options);
      !parent.ok()) {
    return parent;
  }
  return internal::CreateDirIfMissing(factory, path, options);
}

}  // namespace

namespace internal {

// AlreadyExists becomes the directory check, so an existing directory is OK and an existing
// non-directory gives FailedPrecondition. Any other status passes through unchanged.
absl::Status CreateDirIfMissing(FileFactory* factory, absl::string_view path,
                                const Options& options) {
  absl::Status s = factory->CreateDir(path, options);
  if (util::GetErrorSpaceAndCode(s).second == static_cast<int>(absl::StatusCode::kAlreadyExists)) {
    return IsDirectory(path, options);
  }
  return s;
}

}  // namespace internal

// An empty path, ".", and factory roots all return AlreadyExists. The look-up uses the cleaned
// path with a trailing slash, but the factory receives the path as the caller gave it.
absl::Status CreateDir(absl::string_view path, const Options& options) {
  if (path.empty()) return absl::AlreadyExistsError("Current directory . already exists");
  const std::string cleaned = CleanPath(path);
  const std::string with_slash = AddSlash(cleaned);
  FileFactory* factory = nullptr;
  if (!FindFactoryOrLocal(with_slash, &factory, options).ok()) {
    return absl::InvalidArgumentError(absl::StrCat("FileFactory not found for file: ", path));
  }
  if (cleaned == "." || IsFileFactoryRoot(with_slash)) {
    return absl::AlreadyExistsError(
        absl::StrCat("Path ", path, " is a file factory root directory"));
  }
  return factory->CreateDir(path, options);
}

// Unlike CreateDir, an empty path, "." and factory roots are OK here. The recursive flag is set on
// a copy, so the caller's options are unchanged.
absl::Status RecursivelyCreateDir(absl::string_view path, const Options& options) {
  if (path.empty()) return absl::OkStatus();
  const std::string cleaned = CleanPath(path);
  const std::string with_slash = AddSlash(cleaned);
  FileFactory* factory = nullptr;
  if (!FindFactoryOrLocal(with_slash, &factory, options).ok()) {
    return absl::InvalidArgumentError(absl::StrCat("FileFactory not found for file: ", cleaned));
  }
  if (cleaned == "." || IsFileFactoryRoot(with_slash)) return absl::OkStatus();
  Options recursive = options;
  recursive.mutable_create_dir()->set_internal_recursive(true);
  return RecursivelyCreateDirInFactory(factory, cleaned, recursive);
}

absl::Status Copy(absl::string_view from, absl::string_view to, BandwidthLimit* limit,
                  const Options& options) {
  const CopyOptions& copy = options.copy();

  // The source takes the copy section's own open settings when given, and the copy section itself
  // is dropped before Open.
  Options source_options = options;
  if (copy.has_source_open_file()) {
    *source_options.mutable_open_file() = copy.source_open_file();
  } else {
    source_options.clear_open_file();
  }
  source_options.clear_copy();
  File* source = nullptr;
  if (absl::Status opened = Open(from, "r", &source, source_options); !opened.ok()) return opened;

  Options dest_options = options;
  // The destination must be new if the caller asked for fail_if_exists, or if neither overwrite
  // nor resume is set. For example, overwrite false with resume true allows an existing file.
  const bool must_not_exist =
      options.open_file().fail_if_exists() || (!copy.overwrite() && !copy.resume());
  if (must_not_exist) dest_options.mutable_open_file()->set_fail_if_exists(true);
  // Immutability is cleared for the open, and is applied at close only when the caller's open
  // settings ask for it.
  dest_options.mutable_open_file()->mutable_stat()->clear_immutable();
  dest_options.clear_copy();
  if (copy.has_destination_lorwick()) {
    *dest_options.mutable_lorwick() = copy.destination_lorwick();
  } else {
    dest_options.clear_lorwick();
  }
  if (copy.clear_euc_for_destination_operations()) dest_options.clear_rpc_authority();

  // The source's copyable extended attributes go with the data; a source
  // that cannot be stated simply has none.
  Options attribute_options = source_options;
  attribute_options.mutable_stat()->add_extended_attributes_types(
      std::string(kCopyableExtendedAttributesUrl));
  tech::file::StatProto source_stat;
  if (source->Stat(&source_stat, attribute_options).ok()) {
    for (const google::protobuf::Any& attribute : source_stat.extended_attributes()) {
      *dest_options.mutable_open_file()->mutable_stat()->add_extended_attributes() = attribute;
    }
  }
  // If the source stat failed or reported no mode, source_stat has no encryption mode and the
  // destination's settings are left as they were.
  if (dest_options.open_file().encryption_access() == tech::file::RAW_CIPHERTEXT_ACCESS &&
      source_stat.encryption_properties().has_encryption_mode()) {
    dest_options.mutable_open_file()
        ->mutable_stat()
        ->mutable_encryption_properties()
        ->set_encryption_mode(source_stat.encryption_properties().encryption_mode());
  }

  // Only NotFound lets the copy go on. An OK result becomes AlreadyExists, and any other error is
  // returned as is, each after the source is closed.
  if (must_not_exist) {
    absl::Status exists = Exists(to, dest_options);
    if (!absl::IsNotFound(exists)) {
      CloseIgnoringStatus(source, source_options);
      if (exists.ok()) {
        return absl::AlreadyExistsError(
            absl::StrCat("destination file ", to, " already exists"));
      }
      return exists;
    }
  }

  // resume alone appends; overwrite takes precedence over resume and truncates with "w".
  const bool append = copy.resume() && !copy.overwrite();
  // Opening the destination with "w" empties it. When it is the source
  // itself (the same path, a hard link, a symbolic link to it) that would
  // destroy the data about to be copied, so the copy is refused first.
  if (!append && source->IsSameFile(to)) {
    CloseIgnoringStatus(source, source_options);
    return absl::InvalidArgumentError(
        absl::StrCat("source and destination are the same file: ", to));
  }
  File* dest = nullptr;
  if (absl::Status opened = Open(to, append ? "a" : "w", &dest, dest_options); !opened.ok()) {
    CloseIgnoringStatus(source, source_options);
    return opened;
  }

  absl::Status result;
  bool copy_bytes = true;
  // With resume set, the destination's Tell position decides where reading starts in the source;
  // at 0 nothing is skipped.
  if (copy.resume()) {
    int64_t position = 0;
    result = dest->Tell(&position, dest_options);
    if (!result.ok()) {
      copy_bytes = false;
    } else if (position > 0) {
      result = source->Seek(position, source_options);
      if (absl::IsOutOfRange(result)) {
        // The destination already holds the whole source.
        result = absl::OkStatus();
        copy_bytes = false;
      } else if (!result.ok()) {
        copy_bytes = false;
      }
    }
  }
  // A failed Tell or Seek skips the byte copy and becomes the result, but both files are still
  // closed below.
  if (copy_bytes) result = CopyBytesWithDefaultLimit(source, dest, limit, options);

  CloseIgnoringStatus(source, source_options);
  if (options.open_file().stat().immutable()) {
    dest_options.mutable_close()->set_mutability(tech::file::CloseOptions::IMMUTABLE);
  }
  // A copy error takes precedence, with any close error attached to it as an annotation. A close
  // error alone is returned when the copy succeeded.
  absl::Status closed = dest->Close(dest_options);
  if (closed.ok()) return result;
  if (result.ok()) return closed;
  return util::AnnotateStatus(
      result, absl::StrCat("failed to close destination: ", util::StatusToString(closed)));
}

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

// STAT_NONE asks for no fields, so the call only tests whether the factory can stat the path.
absl::Status Exists(absl::string_view path, const Options& options) {
  Options copy = options;
  copy.mutable_stat()->set_statmask(tech::file::STAT_NONE);
  FileStat scratch;
  return Stat(path, &scratch, copy);
}

// A factory root counts as a directory without any stat call.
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

// size is -1 whenever the stat fails.
absl::Status StatSize(File* file, int64_t* size, const Options& options) {
  Options copy = options;
  copy.mutable_stat()->set_statmask(tech::file::STAT_LENGTH);
  FileStat scratch;
  absl::Status status = file->Stat(&scratch, copy);
  *size = status.ok() ? scratch.length : -1;
  return status;
}

}  // namespace file

// Decided from the text of the path alone, with no look-up or stat.
bool IsFileFactoryRoot(absl::string_view path) {
  return file::Basename(path).empty() && file::Dirname(path) == "/";
}
