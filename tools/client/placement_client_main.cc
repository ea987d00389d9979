// placement_client: drives a placement evaluator from the command line.
//
//   placement_client --evaluator=PATH --netlist_file=FILES [--requests=FILE]
//                    [-- extra evaluator flags...]
//
// Starts the evaluator on a fresh socket, sends each request line (one JSON
// request per line; empty lines and lines starting with '#' are skipped) of
// --requests (standard input when "-") and prints each request after "> "
// and its reply after "< ". A request longer than the evaluator reads as one
// request (1,048,575 bytes) is not sent: it is reported on standard error
// and the next request follows; no more of a line than that is ever held.
// Arguments after "--" are handed to the evaluator as further flags.
//
// No write of the client holds it past a bound, whatever its standard
// output and error are (a pipe or a FIFO nobody reads, a terminal held by
// flow control, a file on a device that stopped answering; the evaluator
// shares the client's standard error, and may be what filled it): each
// reply (with its request) is written within --reply_timeout, and never
// less than kMessageWait; each message on standard error within
// kMessageWait, and not at all while one given up on is still being
// written. A reply not written in time ends the run as a reply that could
// not be written does; a message not written is lost, and the exit status
// still says how the run went (every message but the closing line of a
// normal end comes with exit status 1 or 2).
//
// The requests come from a regular file, a pipe or a terminal: a directory
// or another device is refused before the evaluator starts (exit status 2,
// as for a file that cannot be opened). Exits with 0 when every request got
// its reply and the evaluator ended normally, and with 1 when one was
// refused or unanswered, the requests could not be read to their end, the
// replies could not be written (standard output closed, or full: not
// taking a reply within its bound), or the
// evaluator did not end normally. A client started with its standard output
// closed (`>&-`) would print its replies nowhere: it says so and exits with
// 1 before it starts the evaluator (standard output on /dev/null by the
// user's choice, `>/dev/null`, is written as any file). Standard input
// closed at start while the requests come from it (--requests=-) is refused
// as an unreadable requests file, with exit status 2. After the last
// request the client closes the connection, which ends the evaluator (with
// exit status 1, its normal end), and says so; any other end is reported
// as such, with its status, and the client exits with 1: an evaluator that
// ended on its own before
// (a netlist it could not load, a crash), one that ended otherwise after
// the close (killed by a signal, say), and one that did not end within
// kEndWait of the close, which the client kills. A client that sent no
// request first waits until the evaluator serves (it asks "NumNodes" and
// drops the reply), so that a netlist that cannot be loaded is told from
// the normal end there too.
//
// Ended by SIGINT, SIGTERM or SIGHUP, the client ends its evaluator first
// (SIGTERM, then SIGKILL after a few seconds) and removes the temporary
// directory of its socket, then ends by the same signal: the first one,
// when another comes meanwhile. SIGPIPE is ignored: standard output closed
// early (`placement_client ... | head -c 10`) ends the run as the end of
// the requests does (the evaluator ended, the directory removed), with
// exit status 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/deadline_worker.h"
#include "base/log_escape.h"
#include "base/preinit.h"
#include "base/scheduling/kernel_timeout.h"
#include "base/stderr_writer.h"
#include "frontend/request_limit.h"
#include "riegeli/reader.h"
#include "tools/client/controller.h"

ABSL_FLAG(std::string, evaluator, "", "Path of the evaluator binary.");
ABSL_FLAG(std::string, netlist_file, "",
          "Netlist file list for the evaluator (names separated by commas).");
ABSL_FLAG(std::string, requests, "-",
          "File with one JSON request per line; \"-\" reads standard input.");
ABSL_FLAG(std::string, socket, "",
          "Path of the listening socket; a temporary one when empty.");
ABSL_FLAG(absl::Duration, listen_delay, absl::ZeroDuration(),
          "Start listening this long after starting the evaluator.");
ABSL_FLAG(absl::Duration, connect_timeout, absl::Seconds(120),
          "How long to wait for the evaluator to connect (it connects first "
          "and loads the netlist afterwards).");
ABSL_FLAG(absl::Duration, reply_timeout, absl::Seconds(600),
          "How long to wait for each reply, the sending of its request included; "
          "also the most that writing a reply to standard output may take.");

namespace {

// How long the evaluator has to end after the client closed the connection
// before the client kills it. Longer than the evaluator's own bound on its
// end: its exit waits up to 10 s in all for its log writer's thread
// (thread/logger.h) and then ends normally, saying what was not written.
// Choice: 5 s more for the rest of the end (the last log line, the other
// exit handlers) on a loaded machine, so that a slow or stuck log disk
// gives the evaluator's own end and not the client's SIGKILL.
constexpr absl::Duration kEndWait = absl::Seconds(15);

// How long a message of the client's may wait for standard error.
// Choice: 2 s: a message is one short line, which a standard error that is
// read at all takes at once (a terminal, a file, a pipe its reader drains,
// even behind a burst of the evaluator's lines); one that takes nothing in
// 2 s is not read, and the client goes on without its message rather than
// wait with its evaluator. It is also the least a reply may wait for
// standard output, whatever --reply_timeout says.
constexpr absl::Duration kMessageWait = absl::Seconds(2);

// The deadline `wait` from now on the steady clock, as the writers below
// take it (saturated: an infinite wait has no deadline).
int64_t SteadyDeadline(absl::Duration wait) {
  const int64_t now = base::scheduling::SteadyClockNanos();
  const int64_t span = std::max<int64_t>(absl::ToInt64Nanoseconds(wait), 0);
  return span > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max()
                                                          : now + span;
}

// Standard output's writer: a thread that makes the writes, so that the
// client waits for one no longer than its deadline whatever holds it; the
// kind of thread that writes standard error (base/stderr_writer.h), and one
// of its own, so that a standard output held does not hold the message
// that says so. Choice: 64 KiB, a pipe's buffer; a longer text goes in
// pieces.
char g_stdout_buffer[size_t{64} << 10];
constexpr char kStdoutWriterName[] = "StdoutWriter";
constinit base_logging::DeadlineWorker g_stdout_writer(kStdoutWriterName, g_stdout_buffer,
                                                       sizeof(g_stdout_buffer));

// Writes all of `text` to standard output by `deadline` (SteadyDeadline).
// False when it could not: a write failed (its reader gone: EPIPE), the
// deadline came first (the thread may still write the piece it is in,
// later; until it is done, nothing more is written), or there is no
// writer's thread.
bool WriteToStdoutBefore(absl::string_view text, int64_t deadline) {
  int error = 0;
  return g_stdout_writer.WriteBefore(STDOUT_FILENO, text.data(), text.size(), deadline, &error) ==
             base_logging::DeadlineWorker::Outcome::kDone &&
         error == 0;
}

// What the client writes: the requests and replies on standard output, its
// messages on standard error, each write within its bound. What goes to
// standard output is held until a reply or a message follows, as the C
// library's buffered stream held it (a line at a time on a terminal): a
// request's echo goes out with its reply, or before the message that
// reports it. Once a write to standard output has failed nothing more is
// written there, as with a stream in its failed state.
// Thread-safety: used by one thread (the main one).
class Output {
 public:
  // Makes the writers' threads (start-up, before the evaluator is started).
  // When one cannot be made: false, and *refusal says which and why. Each
  // bounds its stream's writes: without its own thread, the standard-error
  // writer would wait for standard error to take bytes, within the bound,
  // and then write, unbounded for a pipe that takes a part (base/
  // stderr_writer.h).
  bool Start(std::string* refusal) {
    line_by_line_ = ::isatty(STDOUT_FILENO) == 1;
    const char* stream = nullptr;
    const char* thread = nullptr;
    if (!StartStderrWriter()) {
      stream = "standard error";
      thread = "StderrWriter";
    } else if (!g_stdout_writer.Start()) {
      stream = "standard output";
      thread = kStdoutWriterName;
    } else {
      return true;
    }
    // (Both leave the reason of a failure in errno: DeadlineWorker::Start.)
    const int error = errno;
    *refusal = absl::StrCat("Cannot start the evaluator: no thread could be made to write ",
                            stream, " (", thread, ": ", std::strerror(error), ")\n");
    return false;
  }

  // How long a write to standard output may take: `wait`, and never less
  // than kMessageWait.
  void set_write_wait(absl::Duration wait) { write_wait_ = std::max(wait, kMessageWait); }

  // False once a write to standard output has failed.
  bool ok() const { return ok_; }

  // Appends `text` to what standard output holds.
  void Hold(absl::string_view text) {
    held_.append(text.data(), text.size());
    if (line_by_line_) Flush();
  }

  // Writes what standard output holds, within the write wait. Returns ok().
  bool Flush() {
    if (ok_ && !held_.empty()) ok_ = WriteToStdoutBefore(held_, SteadyDeadline(write_wait_));
    held_.clear();
    return ok_;
  }

  // Says `message` on standard error within kMessageWait, after what
  // standard output holds; a message not written by then is given up on.
  void Say(absl::string_view message) {
    Flush();
    (void)WriteToStderrBefore(message, SteadyDeadline(kMessageWait));
  }

 private:
  std::string held_;
  bool ok_ = true;
  bool line_by_line_ = false;
  absl::Duration write_wait_ = kMessageWait;
};

// Why `fd` cannot be read as lines of requests, or null when it can: a
// directory cannot be read at all, and a device other than a terminal
// (/dev/zero, say) is not a text that ends.
const char* UnreadableAsLines(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;  // the read will tell
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !::isatty(fd)) return "it is a device";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetProgramUsageMessage(
      "Drives a placement evaluator: starts it on a fresh socket, sends it one "
      "JSON request per line of --requests and prints each request (\"> \") "
      "and its reply (\"< \"); closing the connection at the end stops the "
      "evaluator.\n\n"
      "  placement_client --evaluator=PATH --netlist_file=FILES [--requests=FILE] "
      "[-- evaluator flags]\n\n"
      "The commands and their replies are listed in docs/protocol.md.");
  Output output;
  // Every program opens /dev/null on the standard descriptors it was
  // started with closed (base/preinit.h). The replies are the client's
  // product: written to /dev/null they would be lost while the run reported
  // success, so a closed standard output ends the run here, before the
  // flags are read and before anything is started.
  // Choice: checked before the flags, so that nothing the client would
  // print (--help's text included) goes silently nowhere. A closed standard
  // error stays accepted: it carries only the client's messages, and the
  // exit status still tells the outcome.
  if (base::StandardDescriptorClosedAtStart(STDOUT_FILENO)) {
    output.Say("Cannot write to standard output: it was closed when the client started; the "
               "evaluator is not started\n");
    return 1;
  }
  // The flags' own messages (--help, a flag that does not parse) are
  // written by the flags library, unbounded, and end the program: nothing
  // has been started yet, so nothing else waits on them.
  std::vector<char*> positional = absl::ParseCommandLine(argc, argv);
  quorix_client::EndEvaluatorsOnSignals();
  // Choice: SIGPIPE is ignored, and a write to standard output that fails
  // (its reader gone: EPIPE) ends the run as the end of the requests does:
  // no further request is sent, the evaluator is ended and the socket's
  // temporary directory removed, and the client exits with 1. Killed by
  // SIGPIPE, the client would leave both behind. (The evaluator starts with
  // SIGPIPE at its default action: Controller::Start.)
  signal(SIGPIPE, SIG_IGN);

  quorix_client::ControllerOptions options;
  options.evaluator_path = absl::GetFlag(FLAGS_evaluator);
  if (options.evaluator_path.empty()) {
    output.Say("--evaluator is required\n");
    return 2;
  }
  if (!absl::GetFlag(FLAGS_netlist_file).empty()) {
    options.evaluator_flags.push_back(
        absl::StrCat("--netlist_file=", absl::GetFlag(FLAGS_netlist_file)));
  }
  for (size_t i = 1; i < positional.size(); ++i) {
    options.evaluator_flags.push_back(positional[i]);
  }
  options.socket_path = absl::GetFlag(FLAGS_socket);
  options.listen_delay = absl::GetFlag(FLAGS_listen_delay);
  options.connect_timeout = absl::GetFlag(FLAGS_connect_timeout);
  output.set_write_wait(absl::GetFlag(FLAGS_reply_timeout));

  const std::string requests_path = absl::GetFlag(FLAGS_requests);
  const bool from_stdin = requests_path == "-";
  // Standard input closed at start reads as /dev/null, an empty file: a run
  // that sent nothing would end as a run whose requests were all answered.
  if (from_stdin && base::StandardDescriptorClosedAtStart(STDIN_FILENO)) {
    output.Say("Cannot read requests from standard input: it was closed when the client "
               "started\n");
    return 2;
  }
  // O_NOCTTY: a terminal named here is read as requests, never made the
  // client's controlling terminal (whose hang-up would end it). What was
  // opened is judged on its descriptor (UnreadableAsLines).
  const int requests_fd =
      from_stdin ? STDIN_FILENO
                 : ::open(requests_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  // The path, and the messages that quote it or the evaluator's, are
  // escaped on standard error as in every log line (base/log_escape.h), so
  // that each stays one line whatever bytes the names hold.
  if (requests_fd < 0) {
    const int open_error = errno;
    output.Say(absl::StrCat("Cannot open ", base_logging::LogEscapedText(requests_path), ": ",
                            std::strerror(open_error), "\n"));
    return 2;
  }
  if (const char* refusal = UnreadableAsLines(requests_fd); refusal != nullptr) {
    output.Say(absl::StrCat(
        "Cannot read requests from ",
        base_logging::LogEscapedText(from_stdin ? "standard input" : requests_path), ": ",
        refusal, "\n"));
    return 2;
  }
  riegeli::FdReader requests(requests_fd, from_stdin ? "standard input" : requests_path);

  // Choice: a client that cannot make a thread that bounds its writes to
  // standard output or standard error does not start the evaluator: it
  // could be held by a reader that stopped, with the evaluator waiting on it
  // for ever. The message is short: without its thread it is written once
  // standard error takes bytes, and a pipe that takes bytes takes it whole.
  if (std::string refusal; !output.Start(&refusal)) {
    output.Say(refusal);
    return 1;
  }
  absl::StatusOr<std::unique_ptr<quorix_client::Controller>> controller =
      quorix_client::Controller::Start(options);
  if (!controller.ok()) {
    output.Say(absl::StrCat("Cannot start the evaluator: ",
                            base_logging::LogEscapedText(controller.status().ToString()), "\n"));
    return 1;
  }

  int exit_code = 0;
  // Whether a request has gone to the evaluator (whatever came of it).
  bool request_sent = false;
  std::string line;
  bool cut = false;
  // A write to standard output that failed ends the requests.
  while (output.ok() && requests.ReadLine(&line, frontend::kMaxRequestBytes, &cut)) {
    if (line.empty() || line[0] == '#') {
      if (cut) requests.SkipLine();
      continue;
    }
    if (cut) {
      // Passed over, not kept: only its length is reported.
      uint64_t rest = 0;
      requests.SkipLine(&rest);
      output.Say(absl::StrCat(
          "Request refused: ",
          quorix_client::CheckRequestSize(line.size() + rest).message(), "\n"));
      exit_code = 1;
      continue;
    }
    output.Hold(absl::StrCat("> ", line, "\n"));
    absl::StatusOr<std::string> reply =
        (*controller)->Call(line, absl::GetFlag(FLAGS_reply_timeout));
    if (absl::IsInvalidArgument(reply.status())) {
      output.Say(absl::StrCat("Request refused: ", reply.status().message(), "\n"));
      exit_code = 1;
      continue;
    }
    request_sent = true;
    if (!reply.ok()) {
      // Each message waits kMessageWait at most: the close, the end's wait
      // and the kill below follow within that bound.
      output.Say(absl::StrCat("No reply: ", reply.status().ToString(), "\n"));
      exit_code = 1;
      break;
    }
    // Each reply is written as it comes, so that a reader gone (or one that
    // stopped reading) is seen at once.
    output.Hold(absl::StrCat("< ", *reply, "\n"));
    output.Flush();
  }
  if (!output.Flush()) {
    output.Say("Cannot write to standard output (closed, or full): no further request is "
               "sent\n");
    exit_code = 1;
  } else if (!requests.ok()) {
    output.Say(absl::StrCat("Cannot read requests: ",
                            base_logging::LogEscapedText(requests.status().message()), "\n"));
    exit_code = 1;
  }

  // The evaluator connects first and loads its netlist afterwards. Closed
  // before it has answered anything, the connection could be closed while
  // the load still runs, and an evaluator whose load then fails would end
  // as it ends after the close (exit status 1): its failure would read as
  // the normal end.
  // Choice: a client that sent no request (an empty file, comments only,
  // only refused lines) waits for the reply of a query with no effect
  // before it closes (Controller::WaitUntilServing): the reply comes only
  // from an evaluator that loaded its netlist, and an evaluator that ends
  // instead has closed its end before the client closes its own, which the
  // closing line then reports. A reply to any request sent tells the same.
  if (!request_sent) {
    const absl::Status serving =
        (*controller)->WaitUntilServing(absl::GetFlag(FLAGS_reply_timeout));
    if (absl::IsDeadlineExceeded(serving)) {
      output.Say(absl::StrCat("The evaluator did not answer within --reply_timeout: ",
                              serving.ToString(), "\n"));
      exit_code = 1;
    }
  }
  (*controller)->CloseConnection();
  absl::StatusOr<int> ended = (*controller)->WaitForExit(kEndWait);
  // Choice: every end of the evaluator but the normal one (exit status 1
  // after the client closed the connection) makes the client exit with 1,
  // the status of every other run that did not do its work, and its
  // closing line says which end it was.
  if (absl::IsDeadlineExceeded(ended.status())) {
    ended = (*controller)->Kill();
    output.Say(absl::StrCat(
        "evaluator did not end within ", absl::FormatDuration(kEndWait),
        " of the connection closing; the client killed it",
        ended.ok() ? absl::StrCat(": ", quorix_client::DescribeWaitStatus(*ended)) : "", "\n"));
    exit_code = 1;
  } else if (!ended.ok()) {
    output.Say(absl::StrCat("Cannot wait for the evaluator to end: ", ended.status().ToString(),
                            "\n"));
    exit_code = 1;
  } else if ((*controller)->evaluator_closed_first()) {
    output.Say(absl::StrCat("evaluator ended on its own before the client closed the connection: ",
                            quorix_client::DescribeWaitStatus(*ended), "\n"));
    // A start-up that failed, or a crash: not a run that did its work.
    exit_code = 1;
  } else if (WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) {
    // Exit status 1 is how the evaluator stops once its controller has gone.
    output.Say(absl::StrCat("evaluator ended: ", quorix_client::DescribeWaitStatus(*ended),
                            " (it stops this way when the client closes the connection; "
                            "this is the normal end)\n"));
  } else {
    // A crash at the end (a death by a signal), or another status.
    output.Say(absl::StrCat("evaluator ended: ", quorix_client::DescribeWaitStatus(*ended),
                            " (not its normal end, exit status 1, after the client closed the "
                            "connection)\n"));
    exit_code = 1;
  }
  return exit_code;
}
