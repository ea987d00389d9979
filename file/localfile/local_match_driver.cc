// Runs one match of the local factory in a process of its own, so that tests
// can run it as another user. Prints each match and the result on standard
// output.
//
//   local_match_driver callback <pattern> [strict]
//       the callback match (no stats); "match: <path>" per match, then
//       "result: <status>"
//   local_match_driver legacy <pattern> <flags>
//       the legacy match with an operation; "match: <path>" per name, then
//       "result: true|false <operation status>"
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "base/init_quorix.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "util/task/status.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: local_match_driver callback|legacy <pattern> ...\n");
  return 2;
}

std::string Text(const absl::Status& status) {
  return status.ok() ? "OK" : util::StatusToString(status);
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const std::string pattern = argv[2];
  FileFactory* local = file::FindLocalFactory();
  if (local == nullptr) return 3;
  if (command == "callback") {
    file::Options options = file::Defaults();
    options.mutable_stat()->set_statmask(0);
    options.mutable_match()->set_match_strict(argc > 3 && std::string(argv[3]) == "strict");
    const absl::Status status = local->Match(
        pattern,
        file::MatchCallback([](absl::string_view path, const FileStat*, bool*) {
          std::printf("match: %.*s\n", static_cast<int>(path.size()), path.data());
        }),
        options);
    std::printf("result: %s\n", Text(status).c_str());
    return 0;
  }
  int32_t flags = 0;
  if (command == "legacy" && argc == 4 && absl::SimpleAtoi(argv[3], &flags)) {
    std::vector<std::string> matches;
    file::Operation op;
    const bool ok = local->Match(pattern, &matches, flags, &op);
    for (const std::string& m : matches) std::printf("match: %s\n", m.c_str());
    std::printf("result: %s %s\n", ok ? "true" : "false", Text(op.status()).c_str());
    return 0;
  }
  return Usage();
}
