#include "file/base/file.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "base/commandlineflags.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/quorixinit.h"
#include "file/base/file_functions.h"
#include "file/base/path.h"
#include "file/base/startup_check.h"
#include "stats/io/internal/expvar.h"
#include "util/task/status.h"

// Legacy flag of the file layer; start-up sets it to $TEST_TMPDIR by name
// when that is set and not empty. Nothing in the file layer reads it; the
// module "file" exports it as "datadir".
DEFINE_V1_FLAG(string, datadir, ".", "Data path for big files");

ABSL_RETIRED_FLAG(bool, file_open_rejects_ambiguous_paths, false, "retired");
ABSL_RETIRED_FLAG(int32_t, file_attribute_cache_ttl, 0, "retired");
ABSL_RETIRED_FLAG(int32_t, file_attribute_gc_threshold, 0, "retired");
ABSL_RETIRED_FLAG(bool, file_attribute_qfs_shadow_hack, false, "retired");
ABSL_FLAG(bool, use_replicated_files, false,
          "DEPRECATED flag, will be removed soon. This flag has no effect since replicated files "
          "are no longer in the Quorix codebase.");

// The file layer's module. The local back end's module ("localfile") runs
// after it. It exports the flag's storage itself, so every export reads the
// value current at that moment.
REGISTER_MODULE_INITIALIZER(file, {
  static ExportedVariable<std::string>* const datadir =
      new ExportedVariable<std::string>("datadir", nullptr, nullptr, &FLAGS_datadir);
  (void)datadir;
});

// ---------------------------------------------------------------------------
// File: base behaviours.

File::File(absl::string_view name) : name_(name.data(), name.size()) {
  file::internal::CheckFileLayerNotDuringInit("File", "");
}

File::~File() = default;

absl::Status File::Stat(tech::file::StatProto* stat, const file::Options& options) {
  return file::Stat(name_, stat, options);
}

absl::Status File::Stat(FileStat* stat, const file::Options& options) {
  return file::Stat(name_, stat, options);
}

bool File::IsSameFile(absl::string_view /*path*/) { return false; }

int64_t File::Size() {
  file::Options options = file::Defaults();
  options.mutable_stat()->set_statmask(tech::file::STAT_LENGTH);
  FileStat stat;
  if (!Stat(&stat, options).ok()) return -1;
  return stat.length;
}

int64_t File::GetSize() { return Size(); }

namespace {

// Runs one legacy call inside `op`: Start, the call, UNKNOWN (empty
// message) when it failed, Finish. Without an operation the call runs bare
// (the legacy calls accept a null operation throughout).
template <typename Call, typename Failed>
auto WrapInOperation(file::Operation* op, absl::string_view operation_name,
                     absl::string_view file_name, Call call, Failed failed) {
  if (op == nullptr) return call();
  op->Start(operation_name, file_name);
  auto result = call();
  if (failed(result)) op->SetStatus(absl::UnknownError(""));
  op->Finish();
  return result;
}

bool FailedCount(int64_t result) { return result < 0; }
bool FailedBool(bool result) { return !result; }

}  // namespace

int64_t File::PRead(int64_t position, char* buffer, int64_t n, file::Operation* op) {
  return WrapInOperation(
      op, "PRead", name_, [&] { return PRead(position, buffer, n); }, &FailedCount);
}

int64_t File::PRead(int64_t position, char* buffer, int64_t n) {
  absl::Cord data;
  absl::Status status = PRead(position, &data, n, file::Defaults());
  if (!status.ok() && !absl::IsOutOfRange(status)) {
    VLOG(1) << "PRead(" << base_logging::LogEscaped(name_) << ") returned non-OK: "
            << base_logging::LogEscaped(util::StatusToString(status));
    return -1;
  }
  // A back end never hands more than asked; the bound keeps a faulty one
  // from writing past the caller's buffer.
  const size_t count = std::min<size_t>(data.size(), static_cast<size_t>(std::max<int64_t>(n, 0)));
  size_t copied = 0;
  for (absl::string_view chunk : data.Chunks()) {
    const size_t take = std::min(chunk.size(), count - copied);
    std::copy_n(chunk.data(), take, buffer + copied);
    copied += take;
    if (copied == count) break;
  }
  return static_cast<int64_t>(copied);
}

bool File::PWriteAsync(int64_t, const absl::Cord&) {
  LOG(FATAL) << "PWriteAsync not supported on " << base_logging::LogEscaped(name_);
  return false;
}

bool File::WriteAsync(int64_t position, const absl::Cord& data, file::Operation* op) {
  return WrapInOperation(
      op, "WriteAsync", name_, [&] { return PWriteAsync(position, data); }, &FailedBool);
}

bool File::PReadAsync(int64_t, absl::Cord*, int64_t) {
  LOG(FATAL) << "PReadAsync not supported on " << base_logging::LogEscaped(name_);
  return false;
}

bool File::ReadAsync(int64_t position, absl::Cord* out, int64_t n, file::Operation* op) {
  return WrapInOperation(
      op, "ReadAsync", name_, [&] { return PReadAsync(position, out, n); }, &FailedBool);
}

bool File::Stat(FileStat* stat, file::Operation* op) {
  std::string canonical;
  FileFactory* factory = GetFactoryForFile(name_.c_str(), &canonical);
  stat->Clear();
  if (factory != nullptr) {
    if (op != nullptr) return factory->Stat(canonical, stat, op);
    return factory->Stat(canonical, stat, file::Defaults()).ok();
  }
  return file::RecordOrLog(
      absl::UnknownError(absl::StrCat(name_, " does not map to a valid FileFactory")), op);
}

std::unique_ptr<strings::MemBlock> File::GetMemBlock(int64_t position, int64_t size,
                                                     int64_t mlock_bytes) {
  VLOG(3) << "Getting MemBlock - position=" << position << " size=" << size
          << " mlock_bytes=" << mlock_bytes;
  // A negative size has no block; refuse it before anything is mapped or
  // allocated.
  if (size < 0) return nullptr;
  constexpr int64_t kMinMMapSize = 32768;
  constexpr int64_t kMaxReadSize = 16 << 20;
  std::unique_ptr<strings::MemBlock> block;
  if (size >= kMinMMapSize) block = TryMMap(position, size);
  if (block == nullptr) {
    VLOG(3) << "Creating a newed memblock of size " << size;
    char* buffer = new (std::nothrow) char[static_cast<size_t>(size)];
    if (buffer == nullptr) return nullptr;
    block = std::make_unique<strings::NewedMemBlock>(buffer, static_cast<uint64_t>(size));
    int64_t filled = 0;
    while (filled < size) {
      const int64_t got =
          PRead(position + filled, buffer + filled, std::min(kMaxReadSize, size - filled));
      if (got < 1) break;
      filled += got;
    }
    if (filled != size) {
      LOG_FIRST_N(ERROR, 100) << absl::Substitute("Tried to read $0 bytes at offset $1. Read only $2.",
                                                  size, position, filled);
      return nullptr;
    }
  }
  // Locking takes the whole amount in one call and does not shrink on
  // ENOMEM: a block that cannot be locked as asked is kept unlocked.
  if (mlock_bytes != 0 &&
      !block->Lock(/*shrink_on_enomem=*/false, /*chunk=*/0, static_cast<uint64_t>(mlock_bytes))) {
    LOG(WARNING) << "GetMemBlock(): MLockGeneral failed and ignored";
  }
  return block;
}

std::unique_ptr<strings::MemBlock> File::TryMMap(int64_t, int64_t) { return nullptr; }

std::string File::GetCurrentErrorMessage() {
  LOG(WARNING) << "GetCurrentErrorMessage is not implemented for "
               << base_logging::LogEscaped(name_);
  return "error messages not implemented";
}

int File::GetCurrentErrorCode() {
  LOG(WARNING) << "GetCurrentErrorCode is not implemented for "
               << base_logging::LogEscaped(name_);
  return 10;  // "unknown error" of the file space
}

void File::ClearError() {
  LOG(FATAL) << "ClearError is not implemented for " << base_logging::LogEscaped(name_);
}

bool File::Resize(int64_t) {
  LOG(FATAL) << "Resize not supported on " << base_logging::LogEscaped(name_);
  return false;
}

bool File::Open() {
  LOG(WARNING) << "File::Open is deprecated (and unimplemented)";
  return false;
}

bool File::Open(file::Operation* op) {
  return WrapInOperation(op, "Open", name_, [&] { return Open(); }, &FailedBool);
}

namespace file {

absl::Status CheckPReadArguments(int64_t position, int64_t n, int64_t file_size,
                                 int64_t* count_to_read, const Options& options) {
  *count_to_read = 0;
  if (n < 0) {
    return absl::InvalidArgumentError(
        absl::Substitute("Number of bytes to be read must be nonnegative but was $0", n));
  }
  if (n == 0) return absl::OkStatus();
  if (position < 0) {
    return absl::InvalidArgumentError(
        absl::Substitute("Position from which to read must be nonnegative but was $0", position));
  }
  if (position >= file_size) {
    return absl::OutOfRangeError(absl::Substitute(
        "Position from which to read $0 is greater than size $1", position, file_size));
  }
  const int64_t left = file_size - position;
  *count_to_read = std::min(n, left);
  if (n <= left || options.read().allow_partial_reads()) return absl::OkStatus();
  return absl::OutOfRangeError(absl::Substitute(
      "$0 bytes requested at position $1 but file size is only $2 bytes; $3 bytes have been "
      "read.",
      n, position, file_size, *count_to_read));
}

namespace {

// Whether `path` climbs to a parent directory with a ".." component. The
// path ".." itself climbs like "../x" does, though it is shorter than the
// three bytes of the other forms.
bool HasParentTraversal(absl::string_view path) {
  if (path == "..") return true;
  if (path.size() < 3) return false;
  return absl::StartsWith(path, "../") || absl::StrContains(path, "/../") ||
         absl::EndsWith(path, "/..");
}

// The factory that opens `path` (for reading, writing or replacing): the
// look-up of the cleaned path, then the checks of the "/../" climbs.
absl::Status FactoryToOpen(absl::string_view path, const Options& options,
                           FileFactory** factory) {
  const std::string cleaned = CleanPath(path);
  *factory = nullptr;
  FileFactory* found_factory = nullptr;
  if (absl::Status found = FindFactoryOrLocal(cleaned, &found_factory, options); !found.ok()) {
    return found;
  }
  // Only the first "/../" is examined: the part before it must be served by
  // the same factory, or the path means different files to the look-up and
  // to the back end.
  if (size_t up = path.find("/../"); up != absl::string_view::npos) {
    FileFactory* before = nullptr;
    if (!FindFactoryOrLocal(CleanPath(path.substr(0, up)), &before, options).ok() ||
        before != found_factory) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Path \"", path, "\" is indefinite: the /../ in the path escapes a file factory."));
    }
  }
  if (options.security().prevent_parent_traversal() && HasParentTraversal(path)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Path \"", path, " contains parent traversal."));
  }
  *factory = found_factory;
  return absl::OkStatus();
}

}  // namespace

absl::Status Open(absl::string_view path, absl::string_view mode, File** f,
                  const Options& options) {
  *f = nullptr;
  FileFactory* factory = nullptr;
  if (absl::Status found = FactoryToOpen(path, options, &factory); !found.ok()) return found;
  absl::Status status = factory->Open(path, mode, f, options);
  if (status.ok() && *f == nullptr) {
    const std::string message = absl::StrCat("Open OK but f is null: ", path);
    LOG(ERROR) << base_logging::LogEscaped(message);
    return absl::InternalError(message);
  }
  if (!status.ok() && *f != nullptr) {
    // The back end broke its contract; the file it left is still ours to
    // end, or it and its descriptor leak.
    File* left_over = *f;
    *f = nullptr;
    left_over->Close(options).IgnoreError();
    const std::string message = absl::StrCat("Open not OK but f is not null: ", path, "; ",
                                             util::StatusToString(status));
    LOG(ERROR) << base_logging::LogEscaped(message);
    return absl::InternalError(message);
  }
  return status;
}

absl::Status OpenReplacement(absl::string_view path, std::unique_ptr<Replacement>* replacement,
                             const Options& options) {
  replacement->reset();
  FileFactory* factory = nullptr;
  if (absl::Status found = FactoryToOpen(path, options, &factory); !found.ok()) return found;
  absl::Status status = factory->OpenReplacement(path, replacement, options);
  if (!status.ok()) {
    replacement->reset();
  } else if (*replacement == nullptr || (*replacement)->file() == nullptr) {
    replacement->reset();
    return absl::InternalError(absl::StrCat("OpenReplacement OK but no file: ", path));
  }
  return status;
}

absl::Status GetContents(absl::string_view path, std::string* contents, const Options& options) {
  return GetContents(path, contents, options, std::numeric_limits<int64_t>::max());
}

absl::Status GetContents(absl::string_view path, std::string* contents, const Options& options,
                         int64_t max_size) {
  File* f = nullptr;
  if (absl::Status opened = Open(path, "r", &f, options); !opened.ok()) return opened;
  if (absl::Status read = GetOpenFileContents(f, path, contents, options, max_size); !read.ok()) {
    f->Close(options).IgnoreError();
    return read;
  }
  return f->Close(options);
}

absl::Status GetOpenFileContents(File* f, absl::string_view path, std::string* contents,
                                 const Options& options, int64_t max_size) {
  auto too_large = [&](absl::string_view size) {
    return absl::ResourceExhaustedError(absl::StrCat(
        path, ": file ", size, "exceeds the limit of ", max_size, " bytes"));
  };
  int64_t known_size = -1;
  if (StatSize(f, &known_size, options).ok() && known_size > max_size) {
    return too_large(absl::StrCat("of ", known_size, " bytes "));
  }
  absl::Cord data;
  constexpr int64_t kPass = 1 << 20;
  while (true) {
    const size_t before = data.size();
    // Passes of one size: some files (/proc/self/pagemap) refuse reads of
    // other sizes.
    absl::Status read = f->Read(&data, kPass, options);
    // OUT_OF_RANGE is a short read at the end: its bytes have arrived.
    if (!read.ok() && !absl::IsOutOfRange(read)) return read;
    if (static_cast<int64_t>(data.size()) > max_size) return too_large("");
    if (data.size() == before || !read.ok()) break;
  }
  contents->clear();
  absl::CopyCordToString(data, contents);
  return absl::OkStatus();
}

absl::Status SetContents(absl::string_view path, absl::string_view contents,
                         const Options& options) {
  File* f = nullptr;
  if (absl::Status opened = Open(path, "w", &f, options); !opened.ok()) return opened;
  absl::Status write_status = f->Write(absl::Cord(contents), nullptr, options);
  absl::Status close_status = f->Close(options);
  return write_status.ok() ? close_status : write_status;
}

absl::Status Delete(absl::string_view path, const Options& options) {
  FileFactory* factory = nullptr;
  if (absl::Status found = FindFactoryOrLocal(CleanPath(path), &factory, options); !found.ok()) {
    return found;
  }
  return factory->Delete(path, options);
}

}  // namespace file
