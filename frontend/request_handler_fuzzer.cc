// libFuzzer target over the whole request handler (parse, dispatch, encode)
// on the small test netlist.
//
// An input is a sequence of requests separated by zero bytes (a zero byte
// ends a request anyway), at most kMaxRequests of them. They are handled in
// order by one RequestLoop over a cost object built afresh for the input, so
// that every input reproduces on its own. Each request also runs on a twin
// cost object through the jsoncpp road (DispatchCommand and ReplyText).
// Checked for every request:
//  * the reply is one line: ASCII JSON text, no line break but the final
//    "\n", that the strict parser reads without any leniency;
//  * it is byte for byte the reply of the jsoncpp road;
//  * a request that does not parse is answered with "ok" false and the
//    message "Json Parse Error " + the request text (invalid UTF-8 as
//    U+FFFD) + ": " + the strict parser's error text.
// Requests naming a command that reads or writes files (its arguments are
// paths the fuzzer would make up) or the standard-cell optimiser (whose run
// time grows with its arguments without a bound) are skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "corvane/protobuf/graph.pb.h"
#include "google/protobuf/text_format.h"
#include "engine/placement_cost.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "frontend/command_dispatch.h"
#include "frontend/json_conversions.h"
#include "frontend/request_loop.h"
#include "json/value.h"
#include "safe_json_parsing/shim/strict_parser.h"

namespace {

constexpr int kMaxRequests = 16;

[[noreturn]] void Die(const char* what, absl::string_view request,
                      absl::string_view detail) {
  std::fprintf(stderr, "%s\nrequest: %.*s\n%.*s\n", what,
               static_cast<int>(request.size()), request.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The test netlist, read once.
const corvane::MetaGraphDef& Netlist() {
  static const corvane::MetaGraphDef* const graph = [] {
    std::ifstream in(QUORIX_TINY_NETLIST_PATH);
    std::stringstream text;
    text << in.rdbuf();
    auto* graph = new corvane::MetaGraphDef;
    if (!in || !google::protobuf::TextFormat::ParseFromString(
                   text.str(), graph->mutable_graph_def())) {
      Die("cannot read the test netlist", "", QUORIX_TINY_NETLIST_PATH);
    }
    return graph;
  }();
  return *graph;
}

std::unique_ptr<veldrana::PlacementCost> NewCost() {
  absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> plc =
      veldrana::PlacementCost::CreateFromGraph(
          Netlist(), QUORIX_TINY_NETLIST_PATH,
          veldrana::PlacementCostConfigProto());
  if (!plc.ok()) Die("cannot build the cost object", "", plc.status().ToString());
  return *std::move(plc);
}

bool Skipped(const Json::Value& request) {
  if (!request.isObject() || !request["name"].isString()) return false;
  const std::string name = request["name"].asString();
  return name == "SavePlacement" || name == "RestorePlacement" ||
         name == "SavePlacementPnr" || name == "OptimizeStdcells";
}

jsoncpp_shim::StrictParseOptions RequestOptions() {
  jsoncpp_shim::StrictParseOptions options;
  options.allow_trailing_commas = true;
  return options;
}

// Plain JSON: no comments, no trailing commas, no raw line breaks.
jsoncpp_shim::StrictParseOptions PlainJson() {
  jsoncpp_shim::StrictParseOptions options;
  options.allow_comments = false;
  options.allow_raw_line_breaks_in_strings = false;
  return options;
}

void CheckReply(absl::string_view request, const std::string& reply,
                bool request_parses, const std::string& parse_error) {
  if (reply.empty() || reply.back() != '\n' ||
      reply.find('\n') != reply.size() - 1) {
    Die("reply is not one line", request, reply);
  }
  for (char c : reply) {
    if (static_cast<unsigned char>(c) >= 0x80) Die("reply not ASCII", request, reply);
  }
  const absl::string_view text(reply.data(), reply.size() - 1);
  Json::Value value;
  std::string error;
  if (!jsoncpp_shim::StrictParse(text.data(), text.data() + text.size(), &value,
                                 PlainJson(), &error)) {
    Die("reply is not JSON", request, absl::StrCat(error, "\n", reply));
  }
  if (request_parses) return;
  const std::string message =
      absl::StrCat("Json Parse Error ", jsoncpp_shim::ReplaceInvalidUtf8(request),
                   ": ", parse_error);
  if (!value.isObject() || value.size() != 2 || value["ok"] != Json::Value(false) ||
      value["message"] != Json::Value(message)) {
    Die("wrong parse-error reply", request, reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // INFO and WARNING lines are dropped (the engine logs every netlist it
  // reads); errors still reach standard error.
  absl::SetFlag(&FLAGS_minloglevel, base_logging::ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<veldrana::PlacementCost> plc = NewCost();
  const std::unique_ptr<veldrana::PlacementCost> twin = NewCost();
  frontend::RequestLoop loop(plc.get());

  absl::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < kMaxRequests && !rest.empty(); ++i) {
    const size_t zero = rest.find('\0');
    const absl::string_view request = rest.substr(0, zero);
    rest = zero == absl::string_view::npos ? absl::string_view()
                                           : rest.substr(zero + 1);
    Json::Value parsed;
    std::string parse_error;
    const bool parses =
        jsoncpp_shim::StrictParse(request.data(), request.data() + request.size(),
                                  &parsed, RequestOptions(), &parse_error);
    if (parses && Skipped(parsed)) continue;

    const std::string reply = loop.HandleRequest(request);
    CheckReply(request, reply, parses, parse_error);
    if (parses) {
      const std::string jsoncpp_reply =
          frontend::ReplyText(frontend::DispatchCommand(*twin, parsed));
      if (jsoncpp_reply != reply) {
        Die("the two reply roads differ", request,
            absl::StrCat("loop:    ", reply, "jsoncpp: ", jsoncpp_reply));
      }
    }
  }
  return 0;
}
