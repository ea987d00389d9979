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
// and the next request follows. Arguments after "--" are handed to the
// evaluator as further flags. Exits with 0 when every request got its reply.
// After the last request the client closes the connection, which ends the
// evaluator (with exit status 1, its normal end), and says so.
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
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
          "How long to wait for each reply.");

int main(int argc, char** argv) {
  absl::SetProgramUsageMessage(
      "Drives a placement evaluator: starts it on a fresh socket, sends it one "
      "JSON request per line of --requests and prints each request (\"> \") "
      "and its reply (\"< \"); closing the connection at the end stops the "
      "evaluator.\n\n"
      "  placement_client --evaluator=PATH --netlist_file=FILES [--requests=FILE] "
      "[-- evaluator flags]\n\n"
      "The commands and their replies are listed in docs/protocol.md.");
  std::vector<char*> positional = absl::ParseCommandLine(argc, argv);

  quorix_client::ControllerOptions options;
  options.evaluator_path = absl::GetFlag(FLAGS_evaluator);
  if (options.evaluator_path.empty()) {
    std::cerr << "--evaluator is required\n";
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

  const std::string requests_path = absl::GetFlag(FLAGS_requests);
  std::ifstream requests_file;
  if (requests_path != "-") {
    requests_file.open(requests_path);
    if (!requests_file) {
      std::cerr << "Cannot open " << requests_path << "\n";
      return 2;
    }
  }
  std::istream& requests = requests_path == "-" ? std::cin : requests_file;

  absl::StatusOr<std::unique_ptr<quorix_client::Controller>> controller =
      quorix_client::Controller::Start(options);
  if (!controller.ok()) {
    std::cerr << "Cannot start the evaluator: " << controller.status() << "\n";
    return 1;
  }

  int exit_code = 0;
  std::string line;
  while (std::getline(requests, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::cout << "> " << line << "\n";
    absl::StatusOr<std::string> reply =
        (*controller)->Call(line, absl::GetFlag(FLAGS_reply_timeout));
    if (absl::IsInvalidArgument(reply.status())) {
      std::cout << std::flush;
      std::cerr << "Request refused: " << reply.status().message() << "\n";
      exit_code = 1;
      continue;
    }
    if (!reply.ok()) {
      std::cout << std::flush;
      std::cerr << "No reply: " << reply.status() << "\n";
      exit_code = 1;
      break;
    }
    std::cout << "< " << *reply << "\n";
  }
  std::cout << std::flush;

  (*controller)->CloseConnection();
  absl::StatusOr<int> ended = (*controller)->WaitForExit(absl::Seconds(10));
  if (ended.ok()) {
    std::cerr << "evaluator ended: " << quorix_client::DescribeWaitStatus(*ended);
    // Exit status 1 is how the evaluator stops once its controller has gone.
    if (WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) {
      std::cerr << " (it stops this way when the client closes the connection; "
                   "this is the normal end)";
    }
    std::cerr << "\n";
  }
  return exit_code;
}
