#include "file/base/file.h"

#include <map>
#include <mutex>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags.h"

// Legacy flag of the file layer; start-up sets it to $TEST_TMPDIR by name
// when that is set and not empty.
DEFINE_V1_FLAG(string, datadir, ".", "Data path for big files");

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, FileFactory*, std::less<>> by_prefix;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

void FileFactory::Register(absl::string_view prefix, FileFactory* factory) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  registry.by_prefix[std::string(prefix)] = factory;
}

FileFactory* FileFactory::ForPath(absl::string_view path) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  FileFactory* best = nullptr;
  size_t best_length = 0;
  for (const auto& [prefix, factory] : registry.by_prefix) {
    if (absl::StartsWith(path, prefix) &&
        (best == nullptr || prefix.size() > best_length)) {
      best = factory;
      best_length = prefix.size();
    }
  }
  if (best != nullptr) return best;
  // Relative local paths: anything that does not name another scheme.
  if (path.find("://") == absl::string_view::npos) {
    auto it = registry.by_prefix.find("/");
    if (it != registry.by_prefix.end()) return it->second;
  }
  return nullptr;
}

namespace file {

absl::StatusOr<std::unique_ptr<File>> Open(absl::string_view path,
                                           absl::string_view mode,
                                           const Options& options) {
  FileFactory* factory = FileFactory::ForPath(path);
  if (factory == nullptr) {
    return absl::UnimplementedError(
        absl::StrCat("No file system serves the path: ", path));
  }
  return factory->Open(path, mode, options);
}

absl::Status Delete(absl::string_view path, const Options& options) {
  FileFactory* factory = FileFactory::ForPath(path);
  if (factory == nullptr) {
    return absl::UnimplementedError(
        absl::StrCat("No file system serves the path: ", path));
  }
  return factory->Delete(path, options);
}

absl::Status GetContents(absl::string_view path, std::string* contents,
                         const Options& options) {
  auto opened = Open(path, "r", options);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<File> f = *std::move(opened);
  contents->clear();
  char buffer[1 << 16];
  while (true) {
    absl::StatusOr<size_t> n = f->Read(buffer, sizeof(buffer));
    if (!n.ok()) {
      f->Close(options).IgnoreError();
      return n.status();
    }
    if (*n == 0) break;
    contents->append(buffer, *n);
  }
  return f->Close(options);
}

absl::Status SetContents(absl::string_view path, absl::string_view contents,
                         const Options& options) {
  auto opened = Open(path, "w", options);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<File> f = *std::move(opened);
  absl::Status write_status = f->Write(contents);
  absl::Status close_status = f->Close(options);
  return write_status.ok() ? close_status : write_status;
}

}  // namespace file
