// Test helpers of the file layer: an in-memory back end and its files.
//
//   static auto* memory = new file_testing::MemoryFileFactory;
//   FileFactory::RegisterFactory(memory, "memory-file");
//   file::internal::AddPrefixWordForTesting("memtest", "memory-file", "//memtest");
//   memory->Put("/memtest/a", "contents");
//   File* f;  file::Open("/memtest/a", "r", &f, file::Defaults());
//
// For tests only. Thread-safe: the contents are guarded by the factory's
// mutex; a file is used by one thread at a time.
#ifndef FILE_BASE_FILE_TEST_UTIL_H_
#define FILE_BASE_FILE_TEST_UTIL_H_

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "file/base/file.h"

namespace file_testing {

// Files as strings in a map keyed by the path the caller gave (nothing is
// cleaned). Open serves "r", "w" and "a" ("r" needs the file); Stat,
// Delete and the legacy Stat work on the same map; paths added with
// AddDirectory stat as directories.
class MemoryFileFactory : public file::FileFactoryBase {
 public:
  using file::FileFactoryBase::Match;
  using file::FileFactoryBase::Open;
  using file::FileFactoryBase::Stat;

  void Put(absl::string_view path, absl::string_view contents);
  void AddDirectory(absl::string_view path);
  // The contents of `path`, or null when there is none.
  std::shared_ptr<std::string> Get(absl::string_view path);

  // Every path Open received, in order.
  std::vector<std::string> opened_paths();

  // The stat mask of the latest Stat, and how many Stats ran.
  uint64_t last_statmask();
  int stat_calls();

  // While set, Open fails with this status but still hands out the file it
  // made: a back end that breaks Open's contract.
  void FailOpenLeavingFile(absl::Status status);

  // Files opened at `path` from now on fail their Close with `status` (after
  // closing).
  void FailCloseOf(absl::string_view path, absl::Status status);

  absl::Status Open(absl::string_view path, absl::string_view mode, File** f,
                    const file::Options& options) override;
  absl::Status Stat(absl::string_view path, FileStat* stat, const file::Options& options) override;
  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const file::Options& options) override;
  absl::Status Delete(absl::string_view path, const file::Options& options) override;
  // Legacy list match: the stored paths that match `pattern` (fnmatch, "*"
  // crossing no "/"), in path order.
  bool Match(absl::string_view pattern, std::vector<std::string>* matches, int32_t match_flags,
             file::Operation* op) override;

 private:
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<std::string>, std::less<>> files_ ABSL_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> directories_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> opened_paths_ ABSL_GUARDED_BY(mu_);
  absl::Status open_failure_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, absl::Status, std::less<>> close_failures_ ABSL_GUARDED_BY(mu_);
  uint64_t last_statmask_ ABSL_GUARDED_BY(mu_) = 0;
  int stat_calls_ ABSL_GUARDED_BY(mu_) = 0;
};

// An open file of a MemoryFileFactory; also usable alone over a string.
// Counts the objects alive, so tests see that every file was closed.
class MemoryFile : public File {
 public:
  using File::Open;
  using File::PRead;
  using File::Stat;

  MemoryFile(absl::string_view name, std::shared_ptr<std::string> data, bool append);

  static int live_count() { return live_.load(); }

  // What Close returns (OK unless set).
  void set_close_status(absl::Status status) { close_status_ = std::move(status); }

  // The (position, count) of every cord-form PRead, in order.
  const std::vector<std::pair<int64_t, int64_t>>& preads() const { return preads_; }
  // How often TryMMap was asked; it gives nothing.
  int trymmap_calls() const { return trymmap_calls_; }

  absl::Status Close(const file::Options& options) override;
  absl::Status Read(absl::Cord* out, int64_t n, const file::Options& options) override;
  absl::Status Write(const absl::Cord& data, int64_t* written,
                     const file::Options& options) override;
  absl::Status Flush(const file::Options& options) override;
  absl::Status Seek(int64_t offset, const file::Options& options) override;
  absl::Status Tell(int64_t* position, const file::Options& options) override;
  bool eof() override;
  absl::Status PRead(int64_t position, absl::Cord* out, int64_t n,
                     const file::Options& options) override;
  absl::Status PWrite(int64_t position, const absl::Cord& data, int64_t* written,
                      const file::Options& options) override;
  absl::Status Truncate(int64_t length, const file::Options& options) override;
  std::unique_ptr<strings::MemBlock> TryMMap(int64_t position, int64_t size) override;

 protected:
  ~MemoryFile() override;

 private:
  static std::atomic<int> live_;
  std::shared_ptr<std::string> data_;
  const bool append_;
  int64_t position_ = 0;
  std::vector<std::pair<int64_t, int64_t>> preads_;
  int trymmap_calls_ = 0;
  absl::Status close_status_;
};

}  // namespace file_testing

#endif  // FILE_BASE_FILE_TEST_UTIL_H_
