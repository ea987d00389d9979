// Request round trips over the Unix-domain socket: "GetCost" answered by the
// real evaluator process against a raw echo between two processes, measured
// in the same run.
//
// Both peers are started and driven the same way, through the controlling
// client (tools/client Controller): the client listens, spawns the peer
// with --pipe_address and sends each request with one write and reads one
// reply line. The echo peer is this binary run again with --echo_peer: it
// connects, then reads (at most 1 MiB per read, as the evaluator does) and
// writes back what it read, until the connection ends. The evaluator loads
// a synthetic netlist of 1,000 nodes.
//
// - BM_EchoRoundTrip: the echo's rate.
// - BM_GetCostRoundTrip/incremental:0|1: "GetCost" with incremental cost off
//   (every request sums all nets) and on (the cached sum).
// - BM_GetCostVersusEcho/incremental:0|1: batches of echo and "GetCost"
//   round trips taken in turn, so that both rates see the same machine
//   load; the counter `ratio` is the GetCost rate over the echo rate.
// - BM_RequestVersusEcho/request:0..3: rounds of an echo batch and an
//   evaluator batch taken in turn; the echo is sent lines of the length of
//   the evaluator's reply, so that both move the same bytes back. The
//   counter `ratio` is the median over the rounds of the evaluator's rate
//   over the echo's; `cpu_ratio` is the same median for the CPU time each
//   peer took per request (user and kernel, from /proc/<pid>/schedstat),
//   which waits for a CPU on a loaded machine do not inflate. Requests: 0
//   "GetCost" on the 1k netlist, 1 "GetCost",
//   2 "UpdateNodeCoords" with three arguments (a standard cell moved
//   between two spots) and 3 "GetDensityCost", on a 10k-node netlist, all
//   with incremental cost on.
//
// - BM_EndingVersusPlain/ending:N/baseline:0|1: "GetCost" on the 1k
//   netlist sent raw in one write (as a peer of its own on the socket sends
//   it, not through Call, which adds a zero byte) with ending N after the
//   value, against the plain request `{"name": "GetCost"}` and one "\n",
//   in batches taken in turn. The counter `ratio` is the median over the
//   rounds of the ending's time per request over the plain one's (1.0: the
//   ending costs nothing). Endings: 0 none, 1 " ", 2 "\n\n", 3 "\t\n",
//   4 "\r\n\r\n", 5 "\0\n", 6 " /* c */", 7 the request pretty-printed
//   and an empty line, 8 "\r". baseline:1 runs the same against the
//   evaluator named by QUORIX_BASELINE_EVALUATOR (another build, such as the
//   code before a change), in short batches.
// - BM_GetCostVersusBaseline/raw:0|1: "GetCost" round trips to this build's
//   evaluator and to QUORIX_BASELINE_EVALUATOR's in turn, both on the 1k
//   netlist with incremental cost on; raw:0 through Call (the request and a
//   zero byte), raw:1 sent raw with one "\n". The counter `ratio` is the
//   median over the rounds of this build's time per request over the
//   baseline's (below 1.0: faster). Skipped without the variable.
//
// Where the processes run: --pin=same puts this process and both peers on
// one CPU (each round trip then costs two context switches plus the peer's
// own work), --pin=split this process on one CPU and the peers on another.
// The CPUs are the first one or two of the affinity this process starts
// with (choose them with taskset). Without --pin the scheduler decides.
//
// The evaluator binary is the one built beside this benchmark; the
// environment variable QUORIX_EVALUATOR names another.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "engine/synthetic_netlist.h"
#include "tools/client/controller.h"

#ifndef QUORIX_EVALUATOR_PATH
#define QUORIX_EVALUATOR_PATH "placement_evaluator"
#endif

namespace {

constexpr char kEchoPeerFlag[] = "--echo_peer";
constexpr char kPipeAddressFlag[] = "--pipe_address=";
// One request per write; the newline ends the echoed line (and is white
// space to the evaluator's JSON reader).
constexpr absl::string_view kGetCostRequest = "{\"name\": \"GetCost\"}\n";
constexpr size_t kReadLimit = 1048575;

// --- The echo peer (runs in its own process) --------------------------------

int RunEchoPeer(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    fprintf(stderr, "echo peer: bad socket path '%s'\n", path.c_str());
    return 1;
  }
  memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address),
                        sizeof(address)) != 0) {
    perror("echo peer: connect");
    return 1;
  }
  std::vector<char> buffer(kReadLimit + 1);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), kReadLimit);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : 1;
    ssize_t written = 0;
    while (written < n) {
      const ssize_t w = write(fd, buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return 1;
      written += w;
    }
  }
}

// --- The controller side -----------------------------------------------------

std::string TempDir() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr ? dir : "/tmp";
}

// The 10k-node netlist: 100 macros of 4 pins, 500 ports, 8,900 standard
// cells.
veldrana::SyntheticNetlistOptions TenThousandNodes() {
  veldrana::SyntheticNetlistOptions options;
  options.num_macros = 100;
  options.pins_per_macro = 4;
  options.num_ports = 500;
  options.num_stdcells = 8900;
  options.fanout = 3;
  return options;
}

const std::string& TenThousandNodesPath() {
  static const std::string* path = [] {
    auto* p = new std::string(
        absl::StrCat(TempDir(), "/socket_roundtrip_bench_10k_", getpid(), ".pb.txt"));
    const std::string text = veldrana::MakeSyntheticNetlist(TenThousandNodes()).ToText();
    std::FILE* f = std::fopen(p->c_str(), "wb");
    CHECK(f != nullptr) << *p;
    CHECK_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    CHECK_EQ(std::fclose(f), 0);
    return p;
  }();
  return *path;
}

const std::string& NetlistPath() {
  static const std::string* path = [] {
    veldrana::SyntheticNetlistOptions options;
    options.num_macros = 10;
    options.pins_per_macro = 4;
    options.num_ports = 50;
    options.num_stdcells = 900;
    options.fanout = 3;
    auto* p = new std::string(
        absl::StrCat(TempDir(), "/socket_roundtrip_bench_", getpid(), ".pb.txt"));
    const std::string text = veldrana::MakeSyntheticNetlist(options).ToText();
    std::FILE* f = std::fopen(p->c_str(), "wb");
    CHECK(f != nullptr) << *p;
    CHECK_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    CHECK_EQ(std::fclose(f), 0);
    return p;
  }();
  return *path;
}

std::string EvaluatorPath() {
  const char* path = getenv("QUORIX_EVALUATOR");
  return path != nullptr ? path : QUORIX_EVALUATOR_PATH;
}

// --pin: where the peers run (see the file comment).
enum class Pinning { kNone, kSame, kSplit };
Pinning g_pinning = Pinning::kNone;
int g_peer_cpu = -1;

void PinTo(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  CHECK(sched_setaffinity(pid, sizeof(set), &set) == 0) << "cpu " << cpu << ": " << strerror(errno);
}

// Pins this process (and so every peer it starts) as --pin asks.
void SetUpPinning() {
  if (g_pinning == Pinning::kNone) return;
  cpu_set_t set;
  CHECK(sched_getaffinity(0, sizeof(set), &set) == 0) << strerror(errno);
  int cpus[2] = {-1, -1};
  int found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus[found++] = cpu;
  }
  CHECK(g_pinning == Pinning::kSame || found == 2) << "--pin=split needs two CPUs";
  PinTo(0, cpus[0]);
  g_peer_cpu = g_pinning == Pinning::kSame ? cpus[0] : cpus[1];
  fprintf(stderr, "controller on CPU %d, peers on CPU %d\n", cpus[0], g_peer_cpu);
}

std::unique_ptr<quorix_client::Controller> StartPeer(const std::string& binary,
                                                    std::vector<std::string> flags) {
  quorix_client::ControllerOptions options;
  options.evaluator_path = binary;
  options.evaluator_flags = std::move(flags);
  options.evaluator_stderr_path = "/dev/null";
  absl::StatusOr<std::unique_ptr<quorix_client::Controller>> peer =
      quorix_client::Controller::Start(options);
  CHECK_OK(peer.status()) << binary;
  if (g_peer_cpu >= 0) PinTo((*peer)->evaluator_pid(), g_peer_cpu);
  return *std::move(peer);
}

std::string Call(quorix_client::Controller& peer, absl::string_view request) {
  absl::StatusOr<std::string> reply = peer.Call(request);
  CHECK_OK(reply.status());
  return *std::move(reply);
}

// The peers live for the whole run and are stopped before main returns.
struct Peers {
  std::unique_ptr<quorix_client::Controller> echo;
  std::unique_ptr<quorix_client::Controller> evaluator[2];  // by incremental cost
  std::unique_ptr<quorix_client::Controller> evaluator_10k;
  std::unique_ptr<quorix_client::Controller> baseline;  // QUORIX_BASELINE_EVALUATOR
};

Peers& GetPeers() {
  static Peers* peers = new Peers;
  return *peers;
}

quorix_client::Controller& Echo() {
  std::unique_ptr<quorix_client::Controller>& echo = GetPeers().echo;
  if (echo == nullptr) {
    echo = StartPeer("/proc/self/exe", {kEchoPeerFlag});
    CHECK_EQ(Call(*echo, "ping\n"), "ping");
  }
  return *echo;
}

quorix_client::Controller& Evaluator(bool incremental) {
  std::unique_ptr<quorix_client::Controller>& evaluator = GetPeers().evaluator[incremental];
  if (evaluator == nullptr) {
    evaluator =
        StartPeer(EvaluatorPath(), {absl::StrCat("--netlist_file=", NetlistPath())});
    if (incremental) {
      const std::string reply =
          Call(*evaluator, R"({"name": "SetUseIncrementalCost", "args": [true]})");
      CHECK(!absl::StrContains(reply, "\"ok\": false") &&
            !absl::StrContains(reply, "\"ok\":false"))
          << reply;
    }
    // A cost is a bare number; a failure would be an object.
    const std::string reply = Call(*evaluator, kGetCostRequest);
    CHECK(!reply.empty() && reply[0] != '{') << reply;
  }
  return *evaluator;
}

quorix_client::Controller& Evaluator10k() {
  std::unique_ptr<quorix_client::Controller>& evaluator = GetPeers().evaluator_10k;
  if (evaluator == nullptr) {
    evaluator = StartPeer(EvaluatorPath(),
                          {absl::StrCat("--netlist_file=", TenThousandNodesPath())});
    const std::string reply =
        Call(*evaluator, R"({"name": "SetUseIncrementalCost", "args": [true]})");
    CHECK_EQ(reply, "null");
  }
  return *evaluator;
}

void BM_EchoRoundTrip(benchmark::State& state) {
  quorix_client::Controller& echo = Echo();
  for (auto _ : state) benchmark::DoNotOptimize(Call(echo, kGetCostRequest));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetCostRoundTrip(benchmark::State& state) {
  quorix_client::Controller& evaluator = Evaluator(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(Call(evaluator, kGetCostRequest));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCostRoundTrip)
    ->ArgName("incremental")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Round trips per second of `count` calls of `request` to `peer`.
double BatchRate(quorix_client::Controller& peer, int count, double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(Call(peer, kGetCostRequest));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *seconds += elapsed;
  return count / elapsed;
}

void BM_GetCostVersusEcho(benchmark::State& state) {
  constexpr int kBatch = 500;
  quorix_client::Controller& echo = Echo();
  quorix_client::Controller& evaluator = Evaluator(state.range(0) != 0);
  double echo_seconds = 0;
  double evaluator_seconds = 0;
  for (auto _ : state) {
    BatchRate(echo, kBatch, &echo_seconds);
    BatchRate(evaluator, kBatch, &evaluator_seconds);
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const double echo_rate = calls / echo_seconds;
  const double getcost_rate = calls / evaluator_seconds;
  state.counters["echo_per_s"] = echo_rate;
  state.counters["getcost_per_s"] = getcost_rate;
  state.counters["ratio"] = getcost_rate / echo_rate;
}
BENCHMARK(BM_GetCostVersusEcho)
    ->ArgName("incremental")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

// The requests of BM_RequestVersusEcho: the peer and the requests sent in
// turn.
struct RequestCase {
  quorix_client::Controller* evaluator;
  std::vector<std::string> requests;
};

RequestCase Case(int64_t index) {
  const double side = veldrana::SyntheticCanvasSide(TenThousandNodes());
  switch (index) {
    case 0:
      return {&Evaluator(true), {std::string(kGetCostRequest)}};
    case 1:
      return {&Evaluator10k(), {std::string(kGetCostRequest)}};
    case 2:
      return {&Evaluator10k(),
              {absl::StrCat(R"({"name": "UpdateNodeCoords", "args": ["c5", )", side * 0.25,
                            ", ", side * 0.5, "]}\n"),
               absl::StrCat(R"({"name": "UpdateNodeCoords", "args": ["c5", )", side * 0.75,
                            ", ", side * 0.125, "]}\n")}};
    default:
      return {&Evaluator10k(), {R"({"name": "GetDensityCost"})" "\n"}};
  }
}

// Seconds for `count` round trips, the requests taken in turn.
double TimeBatch(quorix_client::Controller& peer, const std::vector<std::string>& requests,
                 int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    benchmark::DoNotOptimize(Call(peer, requests[i % requests.size()]));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Nanoseconds that process `pid` has run on a CPU (user and kernel), from
// /proc/<pid>/schedstat; unlike the wall time of a batch it does not grow
// with the waits for a CPU that other load causes.
double CpuNs(pid_t pid) {
  const std::string path = absl::StrCat("/proc/", pid, "/schedstat");
  std::FILE* f = std::fopen(path.c_str(), "r");
  CHECK(f != nullptr) << path << ": " << strerror(errno);
  unsigned long long ns = 0;
  CHECK_EQ(std::fscanf(f, "%llu", &ns), 1) << path;
  std::fclose(f);
  return static_cast<double>(ns);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_RequestVersusEcho(benchmark::State& state) {
  constexpr int kBatch = 400;
  const RequestCase c = Case(state.range(0));
  quorix_client::Controller& echo = Echo();
  // The echo answers each line with itself: lines of the length of the
  // evaluator's reply (the newline included), the same for every request.
  std::vector<std::string> echo_requests;
  std::string label;
  for (const std::string& request : c.requests) {
    const std::string reply = Call(*c.evaluator, request);
    CHECK(!absl::StrContains(reply, "\"ok\":false")) << reply;
    echo_requests.push_back(std::string(reply.size(), 'x') + "\n");
    label = absl::StrCat(request.substr(0, request.find(',')), " -> ", reply);
  }
  std::vector<double> ratios, echo_us, evaluator_us, cpu_ratios, echo_cpu_us, evaluator_cpu_us;
  const pid_t echo_pid = echo.evaluator_pid();
  const pid_t evaluator_pid = c.evaluator->evaluator_pid();
  for (auto _ : state) {
    const double echo_cpu = CpuNs(echo_pid);
    const double echo_seconds = TimeBatch(echo, echo_requests, kBatch);
    const double echo_cpu_after = CpuNs(echo_pid);
    const double evaluator_cpu = CpuNs(evaluator_pid);
    const double evaluator_seconds = TimeBatch(*c.evaluator, c.requests, kBatch);
    const double evaluator_cpu_after = CpuNs(evaluator_pid);
    ratios.push_back(echo_seconds / evaluator_seconds);
    echo_us.push_back(echo_seconds / kBatch * 1e6);
    evaluator_us.push_back(evaluator_seconds / kBatch * 1e6);
    const double echo_cpu_per = (echo_cpu_after - echo_cpu) / kBatch;
    const double evaluator_cpu_per = (evaluator_cpu_after - evaluator_cpu) / kBatch;
    cpu_ratios.push_back(echo_cpu_per / evaluator_cpu_per);
    echo_cpu_us.push_back(echo_cpu_per / 1e3);
    evaluator_cpu_us.push_back(evaluator_cpu_per / 1e3);
  }
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["echo_us"] = Median(echo_us);
  state.counters["evaluator_us"] = Median(evaluator_us);
  state.counters["cpu_ratio"] = Median(cpu_ratios);
  state.counters["echo_cpu_us"] = Median(echo_cpu_us);
  state.counters["evaluator_cpu_us"] = Median(evaluator_cpu_us);
  state.SetLabel(label);
}
BENCHMARK(BM_RequestVersusEcho)
    ->ArgName("request")
    ->DenseRange(0, 3)
    ->Iterations(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- Endings after the value, and a baseline build ---------------------------

// The evaluator named by QUORIX_BASELINE_EVALUATOR, on the 1k netlist with
// incremental cost on; nullptr without the variable.
quorix_client::Controller* Baseline() {
  std::unique_ptr<quorix_client::Controller>& baseline = GetPeers().baseline;
  const char* path = getenv("QUORIX_BASELINE_EVALUATOR");
  if (baseline == nullptr && path != nullptr && *path != '\0') {
    baseline = StartPeer(path, {absl::StrCat("--netlist_file=", NetlistPath())});
    const std::string reply =
        Call(*baseline, R"({"name": "SetUseIncrementalCost", "args": [true]})");
    CHECK_EQ(reply, "null");
  }
  return baseline.get();
}

constexpr absl::string_view kPlainGetCost = "{\"name\": \"GetCost\"}\n";

// The request of BM_EndingVersusPlain/ending:N.
std::string EndedGetCost(int64_t ending) {
  using std::string_literals::operator""s;
  const std::string value = R"({"name": "GetCost"})";
  switch (ending) {
    case 0: return value;
    case 1: return value + " ";
    case 2: return value + "\n\n";
    case 3: return value + "\t\n";
    case 4: return value + "\r\n\r\n";
    case 5: return value + "\0\n"s;
    case 6: return value + " /* c */";
    case 7: return "{\n  \"name\": \"GetCost\"\n}\n\n";
    default: return value + "\r";
  }
}

// Seconds for `count` round trips of `request` sent raw in one write.
double TimeRawBatch(quorix_client::Controller& peer, absl::string_view request, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    CHECK_OK(peer.Send(request));
    absl::StatusOr<std::string> reply = peer.ReadReply(absl::Seconds(60));
    CHECK_OK(reply.status());
    benchmark::DoNotOptimize(*reply);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_EndingVersusPlain(benchmark::State& state) {
  const bool baseline = state.range(1) != 0;
  quorix_client::Controller* peer = baseline ? Baseline() : &Evaluator(true);
  if (peer == nullptr) {
    state.SkipWithError("QUORIX_BASELINE_EVALUATOR is not set");
    return;
  }
  const std::string request = EndedGetCost(state.range(0));
  // Both answer alike.
  CHECK_OK(peer->Send(request));
  const absl::StatusOr<std::string> ended_reply = peer->ReadReply(absl::Seconds(60));
  CHECK_OK(peer->Send(kPlainGetCost));
  const absl::StatusOr<std::string> plain_reply = peer->ReadReply(absl::Seconds(60));
  CHECK_OK(ended_reply.status());
  CHECK_OK(plain_reply.status());
  CHECK_EQ(*ended_reply, *plain_reply);
  // A wait of 200 ms a request would make the baseline's batches long.
  const int batch = baseline ? 5 : 400;
  std::vector<double> ratios, plain_us, ending_us;
  for (auto _ : state) {
    const double plain = TimeRawBatch(*peer, kPlainGetCost, batch);
    const double ended = TimeRawBatch(*peer, request, batch);
    ratios.push_back(ended / plain);
    plain_us.push_back(plain / batch * 1e6);
    ending_us.push_back(ended / batch * 1e6);
  }
  state.counters["ratio"] = Median(ratios);
  state.counters["plain_us"] = Median(plain_us);
  state.counters["ending_us"] = Median(ending_us);
}
BENCHMARK(BM_EndingVersusPlain)
    ->ArgNames({"ending", "baseline"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 8, 1), {0, 1}})
    ->Iterations(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetCostVersusBaseline(benchmark::State& state) {
  quorix_client::Controller* baseline = Baseline();
  if (baseline == nullptr) {
    state.SkipWithError("QUORIX_BASELINE_EVALUATOR is not set");
    return;
  }
  quorix_client::Controller& current = Evaluator(true);
  const bool raw = state.range(0) != 0;
  constexpr int kBatch = 500;
  const auto time = [&](quorix_client::Controller& peer) {
    return raw ? TimeRawBatch(peer, kPlainGetCost, kBatch)
               : TimeBatch(peer, {std::string(kGetCostRequest)}, kBatch);
  };
  std::vector<double> ratios, current_us, baseline_us;
  for (auto _ : state) {
    const double now = time(current);
    const double before = time(*baseline);
    ratios.push_back(now / before);
    current_us.push_back(now / kBatch * 1e6);
    baseline_us.push_back(before / kBatch * 1e6);
  }
  state.counters["ratio"] = Median(ratios);
  state.counters["current_us"] = Median(current_us);
  state.counters["baseline_us"] = Median(baseline_us);
}
BENCHMARK(BM_GetCostVersusBaseline)
    ->ArgName("raw")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(21)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], kEchoPeerFlag) != 0) continue;
    for (int j = 1; j < argc; ++j) {
      if (strncmp(argv[j], kPipeAddressFlag, strlen(kPipeAddressFlag)) == 0) {
        return RunEchoPeer(argv[j] + strlen(kPipeAddressFlag));
      }
    }
    fprintf(stderr, "%s needs %s\n", kEchoPeerFlag, kPipeAddressFlag);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--pin=same") == 0) {
      g_pinning = Pinning::kSame;
    } else if (strcmp(argv[i], "--pin=split") == 0) {
      g_pinning = Pinning::kSplit;
    } else {
      continue;
    }
    // Taken out so that the benchmark library does not see it.
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  SetUpPinning();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stop the peers and remove the netlist file.
  Peers& peers = GetPeers();
  peers.echo.reset();
  peers.evaluator[0].reset();
  peers.evaluator[1].reset();
  const bool made_10k = peers.evaluator_10k != nullptr;
  peers.evaluator_10k.reset();
  peers.baseline.reset();
  std::remove(NetlistPath().c_str());
  if (made_10k) std::remove(TenThousandNodesPath().c_str());
  return 0;
}
