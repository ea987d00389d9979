// The placement cost evaluator process.
//
// Connects to the controller's Unix-domain socket (--pipe_address), builds
// the cost object from the netlist files (--netlist_file) and answers the
// controller's JSON requests for the rest of its life. The controller is the
// listening side; until it listens, the connection is retried once a second.
// The process ends when the controller closes the connection.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/examine_stack.h"
#include "base/init_quorix.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "base/logging.h"
#include "base/out_of_memory_reserve.h"
#include "base/resource.h"
#include "base/stderr_writer.h"
#include "engine/placement_cost.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "frontend/request_loop.h"
#include "thread/thread.h"
#include "base/sleep.h"

ABSL_FLAG(std::string, pipe_address, "", "pipe connection address.");
ABSL_FLAG(std::string, netlist_file, "", "netlist_file.");
ABSL_FLAG(double, macro_macro_x_spacing, 0, "");
ABSL_FLAG(double, macro_macro_y_spacing, 0, "");

namespace {

// "<what>: <the system's text for `error`>" and a line feed, as perror
// writes it, made in `buffer` (cut to it) without an allocation.
absl::string_view FailureText(const char* what, int error, char (&buffer)[256]) {
  const int length = snprintf(buffer, sizeof(buffer), "%s: %s\n", what, strerror(error));
  return absl::string_view(buffer, length < 0 ? 0
                                              : std::min(static_cast<size_t>(length),
                                                         sizeof(buffer) - 1));
}

int OpenSocketOrDie() {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    const int error = errno;
    // The end begins (the exit watcher, the end's deadline: base/logger.h)
    // before the text, which standard error that takes nothing (a pipe
    // that nobody reads) holds no longer than the end's deadline.
    const int64_t deadline = base_logging::BeginTheEnd();
    char buffer[256];
    WriteToStderrBefore(FailureText("opening unix socket", error, buffer), deadline);
    exit(1);
  }
  return fd;
}

// The longest socket path a Unix-domain socket address holds (its path
// field keeps a terminating zero byte).
constexpr size_t kMaxSocketPathLength = sizeof(sockaddr_un::sun_path) - 1;

// Stops the process unless `path` can be connected to: an empty path would
// be retried for ever, and a longer one than the address holds would be cut
// to another path.
//
// A refusal begins the end (base/logger.h) before its ERROR line: the line
// is then written for the log files by the end's worker and copied to
// standard error within the end's deadline, and the exit watcher counts
// from there, so that a log device that hangs does not hold the refusal.
void CheckPipeAddressOrDie(const std::string& path) {
  if (path.empty()) {
    base_logging::BeginTheEnd();
    LOG(ERROR) << "Flag 'pipe_address' is required!";
    exit(1);
  }
  if (path.size() > kMaxSocketPathLength) {
    base_logging::BeginTheEnd();
    LOG(ERROR) << "Flag 'pipe_address' is " << path.size()
               << " bytes long; a Unix socket path holds at most " << kMaxSocketPathLength
               << ": " << base_logging::LogEscaped(path);
    exit(1);
  }
}

// Stops the process unless the spacing flag `name` holds a finite number in
// single precision, the precision the spacing is used in: NaN or an
// infinity (or a value beyond the float range, which becomes one) would
// turn every hard macro's size, and with it the canvas and the costs, into
// NaN or infinity.
void CheckSpacingFlagOrDie(absl::string_view name, double value) {
  if (!(std::fabs(value) <= std::numeric_limits<float>::max())) {  // NaN too
    base_logging::BeginTheEnd();  // as for a refusal above
    LOG(ERROR) << "Flag '" << name
               << "' must be a finite number within the single-precision range, got " << value;
    exit(1);
  }
}

// Connects to the controller's socket at `path`, retrying once a second
// until the controller listens. Returns the connected socket.
// REQUIRES: `path` passed CheckPipeAddressOrDie.
int ConnectToController(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  const socklen_t length =
      static_cast<socklen_t>(sizeof(address.sun_family) + strlen(address.sun_path));
  int fd = OpenSocketOrDie();
  while (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    close(fd);
    // Through the standard-error writer, which standard error that takes
    // nothing holds instead of this thread: the retries go on whatever it
    // does (a text not taken within the writer's short bound is skipped).
    char buffer[256];
    WriteToStderrWithin(FailureText("failed to connect to the socket", error, buffer), 0);
    ::SleepFor(absl::Seconds(1));
    fd = OpenSocketOrDie();
  }
  return fd;
}

// Running out of memory while the netlist loads. The parsers are not made
// to unwind from a failed allocation (a half-built message may not survive
// its own destruction), so a failed allocation stops the load right where
// it happens: the memory set aside before the load (an OutOfMemoryReserve,
// the only one while the load runs) is given back, so that the fatal
// message and the crash report have room.
constexpr size_t kLoadReserveBytes = size_t{8} << 20;
const std::string* g_loading_files = nullptr;
// True on the thread that loads, while it loads. The new-handler is the
// process's: a failed allocation of another thread meanwhile (the "Logger"
// thread beginning a log file) is that thread's to handle, as without a
// handler (it loses the line it was writing), and must not end the load.
thread_local bool t_loading_netlist = false;

void StopLoadOutOfMemory() {
  if (!t_loading_netlist) throw std::bad_alloc();
  ReleaseOutOfMemoryReserves();
  std::set_new_handler(nullptr);
  LOG(FATAL) << "Out of memory while loading the netlist from "
             << base_logging::LogEscaped(g_loading_files != nullptr ? *g_loading_files
                                                                    : absl::string_view())
             << ": " << MemoryExhaustionReason().text();
}

// Builds the cost object from the netlist files with the macro spacing as the
// hard macros' bloat. A cost object that cannot be built ends the process.
void CreatePlacementCostFromFlags(std::unique_ptr<veldrana::PlacementCost>* plc,
                                  absl::string_view netlist_file,
                                  float macro_macro_x_spacing,
                                  float macro_macro_y_spacing) {
  plc->reset();
  veldrana::PlacementCostConfigProto config;
  config.mutable_macro_bloat()->set_width(static_cast<double>(macro_macro_x_spacing));
  config.mutable_macro_bloat()->set_height(static_cast<double>(macro_macro_y_spacing));
  const std::string files(netlist_file);
  g_loading_files = &files;
  OutOfMemoryReserve reserve(kLoadReserveBytes);
  t_loading_netlist = true;
  std::set_new_handler(&StopLoadOutOfMemory);
  absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> plc_or =
      veldrana::PlacementCost::Create(netlist_file, config);
  std::set_new_handler(nullptr);
  t_loading_netlist = false;
  reserve.Release();
  g_loading_files = nullptr;
  if (!plc_or.ok()) {
    // Choice: a netlist that cannot be built (a mistyped name, a directory,
    // a file the process may not read, malformed text) is the user's input
    // at fault, not the program: start-up ends as for a refused flag value,
    // with one message on standard error and in the log files and exit
    // status 1 (a quiet fatal message), never a stack trace, crash report or
    // core. The message keeps the condition text and the status, whose
    // message names the file that could not be read; the status message,
    // which quotes the name and the parser, is escaped to stay on the line.
    const absl::Status status = veldrana::PlacementCost::NameUnreadNetlistFile(plc_or.status());
    LOG(QFATAL) << "Cannot load the netlist: plc_or.status() is OK does not hold ("
                << absl::StatusCodeToString(status.code()) << ": "
                << base_logging::LogEscaped(status.message()) << ")";
  }
  *plc = *std::move(plc_or);
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  // The exit watcher, which bounds every end (and the liveness watcher),
  // also with --threaded_logging=false, where no thread of the runtime's
  // own has made them by now.
  StartRuntimeWatchers();
  // The threads that keep each request and the end within their bounds
  // whatever standard error and the log device do (the standard-error
  // writer, the end's workers), made before the first request, also with
  // --threaded_logging=false.
  // Choice: an evaluator that cannot make one of them (a process limit,
  // ulimit -u) refuses to start, naming the thread and the system's reason,
  // with exit status 1, as for the runtime's own threads: without them a
  // standard error that takes nothing could hold a request, and a hung log
  // device the end, past every bound the protocol gives.
  base_logging::ThreadNotMade not_made;
  if (!base_logging::StartEndWriters(&not_made)) {
    base_logging::RefuseToStartWithoutThread(not_made.name, not_made.error);
  }
  CHECK(!absl::GetFlag(FLAGS_netlist_file).empty())
      << "Flag 'netlist_file' is required!";
  const std::string pipe_address = absl::GetFlag(FLAGS_pipe_address);
  CheckPipeAddressOrDie(pipe_address);
  CheckSpacingFlagOrDie("macro_macro_x_spacing", absl::GetFlag(FLAGS_macro_macro_x_spacing));
  CheckSpacingFlagOrDie("macro_macro_y_spacing", absl::GetFlag(FLAGS_macro_macro_y_spacing));

  const int fd = ConnectToController(pipe_address);

  std::unique_ptr<veldrana::PlacementCost> plc;
  CreatePlacementCostFromFlags(
      &plc, absl::GetFlag(FLAGS_netlist_file),
      static_cast<float>(absl::GetFlag(FLAGS_macro_macro_x_spacing)),
      static_cast<float>(absl::GetFlag(FLAGS_macro_macro_y_spacing)));

  frontend::RequestLoop loop(plc.get());
  const absl::Status ended = loop.Serve(fd);
  // Serve returns only when the controller has gone.
  LOG(INFO) << "Stopping: " << base_logging::LogEscaped(ended.message());
  exit(1);
}
