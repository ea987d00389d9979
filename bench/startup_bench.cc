// Time from exec to the first answered request: the evaluator (its whole
// start-up, then the small test netlist) against a program linked with the
// same libraries that only parses its flags before it answers, measured in
// the same run.
//
// Both are started by the controlling client (tools/client Controller),
// which listens, spawns the program with --pipe_address, waits for its
// connection and sends one request; the time runs from the spawn to the
// reply. The baseline is this binary run again with --flags_only_peer: it
// parses its command line with ParseCommandLineFlagsV1, connects, reads one
// request and answers "6", as the evaluator answers "NumNodes" on the
// netlist.
//
// - BM_FirstReply: rounds of one baseline start, one evaluator start and one
//   evaluator start with --silent_init, in turn, so that all three see the
//   same machine load. Counters (means over the rounds): baseline_ms,
//   evaluator_ms, silent_ms; difference_ms and silent_difference_ms (each
//   evaluator less the baseline); ratio and silent_ratio (each over the
//   baseline).
//
// The evaluator binary is the one built beside this benchmark; the
// environment variable QUORIX_EVALUATOR names another.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "benchmark/benchmark.h"
#include "tools/client/controller.h"

namespace {

constexpr char kFlagsOnlyPeerFlag[] = "--flags_only_peer";
constexpr char kPipeAddressFlag[] = "--pipe_address=";

std::string g_self;  // this binary

std::string EvaluatorPath() {
  const char* path = getenv("QUORIX_EVALUATOR");
  return path != nullptr && path[0] != '\0' ? path : QUORIX_EVALUATOR_PATH;
}

// The baseline: flags, a connection, one answer.
int RunFlagsOnlyPeer(int argc, char** argv) {
  std::string path;
  std::vector<char*> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], kFlagsOnlyPeerFlag) == 0) continue;
    if (strncmp(argv[i], kPipeAddressFlag, strlen(kPipeAddressFlag)) == 0) {
      path = argv[i] + strlen(kPipeAddressFlag);
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  int parsed_argc = static_cast<int>(args.size()) - 1;
  char** parsed_argv = args.data();
  ParseCommandLineFlagsV1(&parsed_argc, &parsed_argv, /*remove_flags=*/true);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    perror("flags-only peer: connect");
    return 1;
  }
  char request[4096];
  if (read(fd, request, sizeof(request)) <= 0) return 1;
  const char kReply[] = "6\n";
  if (write(fd, kReply, sizeof(kReply) - 1) != sizeof(kReply) - 1) return 1;
  // Wait for the client to close, as the evaluator does.
  while (read(fd, request, sizeof(request)) > 0) {
  }
  return 0;
}

// Starts `program` with `flags`, asks one request and returns the seconds
// from the spawn to the reply; stops the program afterwards (not timed).
double TimeToFirstReply(const std::string& program, const std::vector<std::string>& flags,
                        benchmark::State& state) {
  quorix_client::ControllerOptions options;
  options.evaluator_path = program;
  options.evaluator_flags = flags;
  options.evaluator_stderr_path = "/dev/null";
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<std::unique_ptr<quorix_client::Controller>> c =
      quorix_client::Controller::Start(options);
  if (!c.ok()) {
    state.SkipWithError(std::string(c.status().message()).c_str());
    return 0;
  }
  absl::StatusOr<std::string> reply = (*c)->Call(R"({"name": "NumNodes"})");
  const auto end = std::chrono::steady_clock::now();
  if (!reply.ok() || *reply != "6") {
    state.SkipWithError("no reply, or not 6");
    return 0;
  }
  (*c)->CloseConnection();
  (void)(*c)->WaitForExit(absl::Seconds(10));
  return std::chrono::duration<double>(end - start).count();
}

void BM_FirstReply(benchmark::State& state) {
  const char* src = getenv("TEST_SRCDIR");
  const std::string netlist = std::string(src != nullptr ? src : QUORIX_SOURCE_DIR) +
                              "/frontend/testdata/tiny_netlist.pb.txt";
  // The logs of the evaluator go to a directory of this run.
  const char* tmp = getenv("TMPDIR");
  std::string log_dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/startup_bench.XXXXXX";
  if (mkdtemp(log_dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::vector<std::string> evaluator_flags = {"--netlist_file=" + netlist,
                                                    "--log_dir=" + log_dir};
  std::vector<std::string> silent_flags = evaluator_flags;
  silent_flags.push_back("--silent_init");
  double baseline = 0, evaluator = 0, silent = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    const double b = TimeToFirstReply(g_self, {kFlagsOnlyPeerFlag}, state);
    const double e = TimeToFirstReply(EvaluatorPath(), evaluator_flags, state);
    const double s = TimeToFirstReply(EvaluatorPath(), silent_flags, state);
    state.SetIterationTime(b + e + s);
    baseline += b;
    evaluator += e;
    silent += s;
    ++rounds;
  }
  (void)system(("rm -rf " + log_dir).c_str());
  if (rounds == 0 || baseline <= 0) return;
  state.counters["baseline_ms"] = 1e3 * baseline / rounds;
  state.counters["evaluator_ms"] = 1e3 * evaluator / rounds;
  state.counters["silent_ms"] = 1e3 * silent / rounds;
  state.counters["difference_ms"] = 1e3 * (evaluator - baseline) / rounds;
  state.counters["silent_difference_ms"] = 1e3 * (silent - baseline) / rounds;
  state.counters["ratio"] = evaluator / baseline;
  state.counters["silent_ratio"] = silent / baseline;
}
BENCHMARK(BM_FirstReply)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], kFlagsOnlyPeerFlag) == 0) return RunFlagsOnlyPeer(argc, argv);
  }
  g_self = argv[0];
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
