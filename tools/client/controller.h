// A small controlling client for the placement evaluator.
//
// The client is the listening side of the protocol: it makes a Unix-domain
// stream socket, starts the evaluator process with --pipe_address (and the
// caller's flags, such as --netlist_file), accepts the evaluator's
// connection and then exchanges requests and replies: one request per
// write, one reply line per request.
//
//   ControllerOptions options;
//   options.evaluator_path = "build/frontend/placement_evaluator";
//   options.evaluator_flags = {"--netlist_file=netlist.pb.txt"};
//   ASSIGN_OR_RETURN(std::unique_ptr<Controller> c, Controller::Start(options));
//   ASSIGN_OR_RETURN(std::string reply, c->Call(R"({"name": "GetCost"})"));
//
// A command-line program calls EndEvaluatorsOnSignals once, first thing, so
// that being ended by a signal ends its evaluator too.
//
// Thread-safety: a Controller is used by one thread at a time.
#ifndef TOOLS_CLIENT_CONTROLLER_H_
#define TOOLS_CLIENT_CONTROLLER_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/scheduling/kernel_timeout.h"

namespace quorix_client {

struct ControllerOptions {
  // The evaluator binary.
  std::string evaluator_path;
  // Flags for the evaluator besides --pipe_address, which the client adds.
  std::vector<std::string> evaluator_flags;
  // Path of the listening socket. Empty: a fresh path in a new temporary
  // directory, removed again by the destructor.
  std::string socket_path;
  // Time between starting the evaluator and starting to listen; the
  // evaluator retries its connection meanwhile.
  absl::Duration listen_delay = absl::ZeroDuration();
  // When set, called after the evaluator has started (and after
  // listen_delay) and before the socket listens; for example to wait until
  // the evaluator has tried to connect at least once.
  std::function<void()> before_listening;
  // How long to wait for the evaluator's connection.
  absl::Duration connect_timeout = absl::Seconds(60);
  // File that receives the evaluator's standard error (created or
  // truncated). Empty: the evaluator shares the client's standard error.
  std::string evaluator_stderr_path;
  // Descriptors the evaluator starts with closed (closed in it after
  // evaluator_stderr_path is opened), as when a controller that closed its
  // own standard streams starts it. Empty: none.
  std::vector<int> evaluator_closed_fds;
};

// OK for a request of `bytes` bytes that the evaluator takes as one request;
// otherwise INVALID_ARGUMENT "Request of <bytes> bytes not sent: the
// evaluator reads at most <kMaxRequestBytes> bytes as one request".
absl::Status CheckRequestSize(uint64_t bytes);

class Controller {
 public:
  // Starts the evaluator and waits until it has connected. Fails when the
  // socket cannot be made, the evaluator cannot be started, or it exits or
  // does not connect within options.connect_timeout (the evaluator is then
  // killed and reaped).
  static absl::StatusOr<std::unique_ptr<Controller>> Start(
      const ControllerOptions& options);

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Closes the connection, gives the evaluator a few seconds to end, kills
  // it if it has not, and removes a socket path the client chose itself.
  // With EndEvaluatorsOnSignals, an ending signal that arrives meanwhile
  // waits until this is done.
  ~Controller();

  // Sends `request` and returns the reply line without its "\n". What goes
  // out is the request's text (up to its first zero byte) and one zero byte
  // (none after a text of kMaxRequestBytes), in writes that no piece the
  // evaluator reads ends at the end of the text's value (see
  // frontend/request_framing.h): one write for a request of at most
  // frontend::kOnePieceBytes bytes. The reply is the text's, whatever its
  // length and content. Fails with INVALID_ARGUMENT, sending nothing, when
  // the request is
  // longer than the evaluator takes as one request (kMaxRequestBytes,
  // frontend/request_limit.h): its rest would be answered as a request of
  // its own. Fails (UNAVAILABLE) when the connection is closed or broken,
  // and DEADLINE_EXCEEDED when the request is not sent and its reply line
  // has not arrived within `timeout`, both together, measured on the steady
  // clock; for a request not sent whole, its message says how many of the
  // request's bytes the evaluator took: "No reply from the evaluator in time:
  // it read only <N> of the <M> bytes sent".
  // REQUIRES: the connection is open.
  absl::StatusOr<std::string> Call(absl::string_view request,
                                   absl::Duration timeout = absl::Seconds(60));

  // Sends raw bytes, of any length, without waiting for a reply. While the
  // bytes go out, the replies that arrive meanwhile are read and kept for
  // ReadReply: the evaluator answers each piece of an over-long request
  // before it reads on, so a client that only wrote would wait on an
  // evaluator that waits on it. Fails (UNAVAILABLE) when the connection is
  // closed or broken, and DEADLINE_EXCEEDED when the evaluator has not taken
  // every byte within `timeout` (it reads nothing while it waits on something
  // else, such as a named pipe a save writes).
  absl::Status Send(absl::string_view bytes, absl::Duration timeout = absl::Seconds(60));
  // Waits for the next reply line (without its "\n").
  absl::StatusOr<std::string> ReadReply(absl::Duration timeout);

  // Waits until the evaluator serves requests, which it does once its
  // netlist has loaded: sends it kReadinessRequest, a query that changes
  // nothing, and waits up to `timeout` for the reply, which is dropped. OK
  // once the reply came. UNAVAILABLE when the evaluator closed the
  // connection instead: it ended on its own (a netlist it could not load, a
  // crash), and evaluator_closed_first says so after CloseConnection.
  // DEADLINE_EXCEEDED when no reply came in time. For a client that sent no
  // request: the reply of any request tells the same.
  // REQUIRES: the connection is open and no reply is outstanding.
  absl::Status WaitUntilServing(absl::Duration timeout);

  // Closes the client's end of the connection. Idempotent. Notes first
  // whether the evaluator had closed its end already (see
  // evaluator_closed_first).
  void CloseConnection();

  // Whether the evaluator had closed its end of the connection when the
  // client closed its own: the evaluator ended, or was ending, on its own
  // (a netlist it could not load, a crash), not because the client closed.
  // False until CloseConnection, and when Start failed.
  bool evaluator_closed_first() const { return evaluator_closed_first_; }

  // Waits up to `timeout` for the evaluator to end and returns its wait
  // status (see waitpid). DEADLINE_EXCEEDED when it is still running.
  absl::StatusOr<int> WaitForExit(absl::Duration timeout);

  // Kills the evaluator (SIGKILL) unless it has been reaped, reaps it and
  // returns its wait status: for an evaluator that did not end within
  // WaitForExit's bound after the connection closed. FAILED_PRECONDITION
  // when no evaluator was started.
  absl::StatusOr<int> Kill();

  pid_t evaluator_pid() const { return pid_; }
  const std::string& socket_path() const { return socket_path_; }

 private:
  Controller() = default;

  // Reaps the evaluator if it has ended, without waiting. Returns whether it
  // has been reaped (now or before). Fails when it cannot be waited for.
  absl::StatusOr<bool> TryReap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  int connection_fd_ = -1;
  // The evaluator has connected (the connection may be closed since).
  bool connected_ = false;
  bool evaluator_closed_first_ = false;
  // This Controller's entry in the table that the ending signals read
  // (EndEvaluatorsOnSignals), or -1.
  int signal_slot_ = -1;
  std::string socket_path_;
  // Temporary directory of the socket when the client chose the path.
  std::string temp_dir_;
  // Reads what the evaluator has sent into pending_, without blocking.
  // Returns false when it has closed its end (or the read failed).
  bool ReadAvailable();
  // Where a write stands in the request it is part of: the request's bytes
  // sent by the writes before it, and the request's whole length.
  struct SendProgress {
    size_t sent_before;
    size_t request_bytes;
  };
  // Send and ReadReply, with the time by which every byte must have gone
  // or the reply line must have come (on the steady clock). SendBy sends
  // `bytes`, a part of the request `progress` describes; a deadline passed
  // is reported with the request's counts.
  absl::Status SendBy(absl::string_view bytes, const base::scheduling::KernelTimeout& deadline,
                      SendProgress progress);
  absl::StatusOr<std::string> ReadReplyBy(const base::scheduling::KernelTimeout& deadline);

  // Bytes read after the last complete reply line.
  std::string pending_;
};

// The request WaitUntilServing sends: a query with no effect on the
// evaluator's state, answered at once.
inline constexpr absl::string_view kReadinessRequest = R"({"name": "NumNodes"})";

// Describes a wait status: "exit status N" or "killed by signal N (name)".
std::string DescribeWaitStatus(int wait_status);

// Makes SIGINT, SIGTERM and SIGHUP end the program in order, as a
// command-line program should: the evaluator of every Controller alive is
// sent SIGTERM, and SIGKILL when it has not ended within kSignalGrace; it is
// reaped; the temporary directories of their sockets are removed; then the
// program ends by the same signal (its parent sees it killed by it), the
// first one when another ending signal comes while this runs. A
// signal the program ignores when this is called (SIGINT of a background
// job, SIGHUP under nohup) stays ignored. Covers the Controllers started
// after the call, up to 16 alive at once.
// REQUIRES: called once, before the first Start, in a program whose one
// thread that leaves these signals unblocked runs the Controllers (the
// handler runs in the thread it interrupts; placement_client's other
// threads, its output writers, block every signal).
void EndEvaluatorsOnSignals();

// How long an ending signal gives the evaluator to end after SIGTERM.
inline constexpr absl::Duration kSignalGrace = absl::Seconds(5);

}  // namespace quorix_client

#endif  // TOOLS_CLIENT_CONTROLLER_H_
