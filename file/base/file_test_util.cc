/*
 * Implements an in-memory file back end for tests. The factory keeps each path's contents as a
 * shared string in a mutex-guarded map. Open hands out a MemoryFile holding that same string, so
 * writes through the file show up in later Get, Stat and Open calls. The factory also records what
 * it was asked (opened paths, stat mask, stat count) and can inject Open and Close failures. Each
 * MemoryFile keeps its own position and PRead log, deletes itself in Close, and is counted in a
 * static live total.
 */
#include "file/base/file_test_util.h"

#include <fnmatch.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "file/base/path.h"

namespace file_testing {

void MemoryFileFactory::Put(absl::string_view path, absl::string_view contents) {
  absl::MutexLock lock(&mu_);
  // A fresh string replaces the old one, so files already open keep the previous contents.
  files_[std::string(path)] = std::make_shared<std::string>(contents);
}

void MemoryFileFactory::AddDirectory(absl::string_view path) {
  absl::MutexLock lock(&mu_);
  directories_.insert(std::string(path));
}

std::shared_ptr<std::string> MemoryFileFactory::Get(absl::string_view path) {
  absl::MutexLock lock(&mu_);
  auto it = files_.find(path);
  // Returns the shared string itself, so the caller sees later writes made through open files.
  return it == files_.end() ? nullptr : it->second;
}

std::vector<std::string> MemoryFileFactory::opened_paths() {
  absl::MutexLock lock(&mu_);
  return opened_paths_;
}

uint64_t MemoryFileFactory::last_statmask() {
  absl::MutexLock lock(&mu_);
  return last_statmask_;
}

int MemoryFileFactory::stat_calls() {
  absl::MutexLock lock(&mu_);
  return stat_calls_;
}

void MemoryFileFactory::FailOpenLeavingFile(absl::Status status) {
  absl::MutexLock lock(&mu_);
  open_failure_ = std::move(status);
}

void MemoryFileFactory::FailCloseOf(absl::string_view path, absl::Status status) {
  absl::MutexLock lock(&mu_);
  close_failures_[std::string(path)] = std::move(status);
}

absl::Status MemoryFileFactory::Open(absl::string_view path, absl::string_view mode, File** f,
                                     const file::Options&) {
  *f = nullptr;
  const file::OpenMode parsed = file::ParseOpenMode(mode);
  // Only plain modes are served: a mode that fails to parse or sets the parsed s or p flag is
  // refused before the path is recorded.
  if (!parsed.valid || parsed.s || parsed.p) {
    return absl::InvalidArgumentError(absl::StrCat("bad mode ", mode));
  }
  absl::MutexLock lock(&mu_);
  // Recorded before the lookup, so paths whose Open then fails with NotFound are listed too.
  opened_paths_.emplace_back(path);
  auto it = files_.find(path);
  if (it == files_.end()) {
    // A missing path fails unless the mode creates; for example "r" gives NotFound, while a
    // creating mode adds an empty shared string.
    if (!parsed.create) return absl::NotFoundError(absl::StrCat(path, " not found"));
    it = files_.emplace(std::string(path), std::make_shared<std::string>()).first;
  }
  // Clearing the shared string also empties it for every other file open at this path.
  if (parsed.truncate) it->second->clear();
  auto* file = new MemoryFile(path, it->second, parsed.append);
  // The close failure is looked up at open time, so FailCloseOf affects only files opened
  // afterwards.
  if (auto failure = close_failures_.find(path); failure != close_failures_.end()) {
    file->set_close_status(failure->second);
  }
  *f = file;
  // OK unless FailOpenLeavingFile set it; even on that error the file stays in *f.
  return open_failure_;
}

absl::Status MemoryFileFactory::Stat(absl::string_view path, FileStat* stat,
                                     const file::Options& options) {
  absl::MutexLock lock(&mu_);
  // Recorded before the lookup, so failed stats also count and set the mask.
  last_statmask_ = options.stat().statmask();
  ++stat_calls_;
  stat->Clear();
  // Directories are checked first, so a path that is both stats as a directory, with the cleared
  // length.
  if (directories_.count(path) > 0) {
    stat->mode = 040755;
    return absl::OkStatus();
  }
  auto it = files_.find(path);
  if (it == files_.end()) return absl::NotFoundError(absl::StrCat(path, " not found"));
  // The length is the current byte count, for example 8 for contents "contents".
  stat->mode = 0100644;
  stat->length = static_cast<int64_t>(it->second->size());
  return absl::OkStatus();
}

absl::Status MemoryFileFactory::Stat(absl::string_view path, tech::file::StatProto* stat,
                                     const file::Options& options) {
  FileStat record;
  absl::Status status = Stat(path, &record, options);
  // Converted even on NotFound, so the proto then holds the cleared record.
  FileStatToStatProto(record, stat);
  return status;
}

absl::Status MemoryFileFactory::Delete(absl::string_view path, const file::Options&) {
  absl::MutexLock lock(&mu_);
  // Only the map entry goes: open files keep the shared string and can still use it. Directories
  // are not touched.
  if (files_.erase(std::string(path)) == 0) {
    return absl::NotFoundError(absl::StrCat(path, " not found"));
  }
  return absl::OkStatus();
}

bool MemoryFileFactory::Match(absl::string_view pattern, std::vector<std::string>* matches,
                              int32_t, file::Operation*) {
  const std::string glob(pattern);
  absl::MutexLock lock(&mu_);
  for (const auto& [path, contents] : files_) {
    // FNM_PATHNAME keeps wildcards from matching "/". Matches are appended to what the vector
    // already holds. The result is always true.
    if (fnmatch(glob.c_str(), path.c_str(), FNM_PATHNAME) == 0) matches->push_back(path);
  }
  return true;
}

std::atomic<int> MemoryFile::live_{0};

MemoryFile::MemoryFile(absl::string_view name, std::shared_ptr<std::string> data, bool append)
    : File(name), data_(std::move(data)), append_(append) {
  ++live_;
}

MemoryFile::~MemoryFile() { --live_; }

absl::Status MemoryFile::Close(const file::Options&) {
  // Moved out before the object is deleted, since the member is gone afterwards.
  absl::Status status = std::move(close_status_);
  delete this;
  return status;
}

absl::Status MemoryFile::Read(absl::Cord* out, int64_t n, const file::Options&) {
  const int64_t size = static_cast<int64_t>(data_->size());
  // The count is clamped to what remains. For example, with size 10, position 8 and n 5, two bytes
  // are read; at or past the end, or with negative n, zero bytes are read and the status is OK.
  const int64_t count = std::max<int64_t>(0, std::min(n, size - position_));
  out->Append(absl::string_view(*data_).substr(static_cast<size_t>(position_),
                                               static_cast<size_t>(count)));
  position_ += count;
  return absl::OkStatus();
}

absl::Status MemoryFile::Write(const absl::Cord& data, int64_t* written,
                               const file::Options& options) {
  // In append mode every write first moves to the end, whatever Seek set.
  if (append_) position_ = static_cast<int64_t>(data_->size());
  absl::Status status = PWrite(position_, data, written, options);
  // The position moves only when the write succeeds.
  if (status.ok()) position_ += static_cast<int64_t>(data.size());
  return status;
}

absl::Status MemoryFile::Flush(const file::Options&) { return absl::OkStatus(); }

absl::Status MemoryFile::Seek(int64_t offset, const file::Options&) {
  // Any offset is taken unchecked; past the end, Read yields nothing and eof is true.
  position_ = offset;
  return absl::OkStatus();
}

absl::Status MemoryFile::Tell(int64_t* position, const file::Options&) {
  *position = position_;
  return absl::OkStatus();
}

bool MemoryFile::eof() { return position_ >= static_cast<int64_t>(data_->size()); }

absl::Status MemoryFile::PRead(int64_t position, absl::Cord* out, int64_t n,
                               const file::Options& options) {
  // Logged before the arguments are checked, so refused calls are recorded too.
  preads_.emplace_back(position, n);
  int64_t count = 0;
  absl::Status status = file::CheckPReadArguments(
      position, n, static_cast<int64_t>(data_->size()), &count, options);
  out->Append(absl::string_view(*data_).substr(static_cast<size_t>(std::max<int64_t>(position, 0)),
                                               static_cast<size_t>(count)));
  return status;
}

absl::Status MemoryFile::PWrite(int64_t position, const absl::Cord& data, int64_t* written,
                                const file::Options&) {
  // A write ending past the end grows the string with zero bytes first. For example, size 4 and 3
  // bytes at 6 gives size 9, with bytes 4 and 5 zero.
  const size_t end = static_cast<size_t>(position) + data.size();
  if (data_->size() < end) data_->resize(end);
  size_t at = static_cast<size_t>(position);
  for (absl::string_view chunk : data.Chunks()) {
    data_->replace(at, chunk.size(), chunk.data(), chunk.size());
    at += chunk.size();
  }
  // The written count is optional; null skips it.
  if (written != nullptr) *written = static_cast<int64_t>(data.size());
  return absl::OkStatus();
}

absl::Status MemoryFile::Truncate(int64_t length, const file::Options&) {
  // This can also grow the string, zero-filled; the position is unchanged.
  data_->resize(static_cast<size_t>(length));
  return absl::OkStatus();
}

std::unique_ptr<strings::MemBlock> MemoryFile::TryMMap(int64_t, int64_t) {
  // Only counted; always null, so callers must take their fallback path.
  ++trymmap_calls_;
  return nullptr;
}

}  // namespace file_testing
