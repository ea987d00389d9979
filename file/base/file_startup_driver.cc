// Test driver: starts the process, then prints the exported variable
// "datadir" as its printer writes it ("datadir=<value>"), sets the flag's
// storage to "changed" and prints it again, and finally, given a path as its
// one argument, prints that file's contents read through file::Open.
#include <cstdio>
#include <optional>
#include <string>

#include "base/commandlineflags.h"
#include "base/init_quorix.h"
#include "file/base/file.h"
#include "stats/io/internal/expvar_test_reader.h"

DECLARE_V1_FLAG(string, datadir);

namespace {

bool PrintDatadir() {
  const std::optional<std::string> value = ReadExportedVariable("datadir");
  if (!value.has_value()) {
    std::fprintf(stderr, "no exported variable datadir\n");
    return false;
  }
  std::printf("datadir=%s\n", value->c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (!PrintDatadir()) return 2;
  FLAGS_datadir = "changed";
  if (!PrintDatadir()) return 2;
  if (argc > 1) {
    std::string contents;
    absl::Status read = file::GetContents(argv[1], &contents, file::Defaults());
    if (!read.ok()) {
      std::fprintf(stderr, "%s\n", std::string(read.message()).c_str());
      return 3;
    }
    std::printf("contents=%s\n", contents.c_str());
  }
  return 0;
}
