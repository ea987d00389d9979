// Runs one path-level file operation in a process of its own, so that tests
// can watch its system calls from outside (strace). Prints the status on
// standard output.
//
//   localfile_fs_driver [flags] copy <from> <to> [overwrite]
//       file::Copy with no limit of its own (--copy_bwlimit,
//       --mbs_to_flush_at_a_time and --mbs_to_copy_at_a_time apply)
//   localfile_fs_driver [flags] rename <from> <to> [overwrite]
//       the local factory's Rename
//   localfile_fs_driver [flags] mkdirs <path>
//       file::RecursivelyCreateDir
//   localfile_fs_driver [flags] set-mode <path> <octal mode>
//       the local factory's legacy SetStat with only `mode`
//   localfile_fs_driver [flags] bulk-open <dir> <count>
//       the local factory's BulkOpen of <dir>/f0 .. f<count-1> for reading;
//       prints "<i>: <status>" per path before the result, then closes
//       what it opened
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/init_quorix.h"
#include "file/base/file.h"
#include "file/base/file_functions.h"
#include "file/base/fileops.h"
#include "util/task/status.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: localfile_fs_driver copy|rename|mkdirs|set-mode|bulk-open ...\n");
  return 2;
}

int Print(const std::string& what, const absl::Status& status) {
  std::printf("%s: %s\n", what.c_str(), status.ok() ? "OK" : util::StatusToString(status).c_str());
  return status.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  const bool overwrite = args.size() == 3 && args[2] == "overwrite";
  if (command == "copy" && (args.size() == 2 || overwrite)) {
    file::Options options;
    options.mutable_copy()->set_overwrite(overwrite);
    return Print("copy", file::Copy(args[0], args[1], nullptr, options));
  }
  if (command == "rename" && (args.size() == 2 || overwrite)) {
    file::Options options;
    options.mutable_rename_options()->set_overwrite(overwrite);
    return Print("rename", file::FindLocalFactory()->Rename(args[0], args[1], options));
  }
  if (command == "mkdirs" && args.size() == 1) {
    return Print("mkdirs", file::RecursivelyCreateDir(args[0], file::Defaults()));
  }
  if (command == "set-mode" && args.size() == 2) {
    file::SetStatOptions options;
    options.set_mode(static_cast<int32_t>(std::strtol(args[1].c_str(), nullptr, 8)));
    file::Operation op;
    const bool ok = file::FindLocalFactory()->SetStat(args[0], options, &op);
    Print("set-mode", op.status());
    return ok ? 0 : 1;
  }
  int count = 0;
  if (command == "bulk-open" && args.size() == 2 && absl::SimpleAtoi(args[1], &count) &&
      count >= 0) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(absl::StrCat(args[0], "/f", i));
    const std::vector<std::string_view> paths(names.begin(), names.end());
    std::vector<absl::Status> statuses;
    std::vector<File*> files;
    const absl::Status result =
        file::FindLocalFactory()->BulkOpen(paths, "r", &statuses, &files, file::Defaults());
    for (int i = 0; i < count; ++i) {
      std::printf("%d: %s\n", i,
                  statuses[i].ok() ? "OK" : util::StatusToString(statuses[i]).c_str());
    }
    for (File* f : files) {
      if (f != nullptr) (void)f->Close(file::Defaults());
    }
    return Print("bulk-open", result);
  }
  return Usage();
}
