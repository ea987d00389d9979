// The request loop: reads requests from the controller's connection and
// answers each with one reply line.
//
// There is no framing: one read of at most kMaxRequestBytes bytes is one
// request, and the request is the text it returned up to its first zero
// byte. The reply is one JSON text followed by "\n" (json_conversions.h).
// The controller sends one request and waits for its reply. A request
// larger than the socket's buffer nevertheless arrives in several pieces; so
// while the bytes read so far do not parse (or their parse ran out of
// memory), or parse but may go on where a read may have cut them
// (RequestMayGoOn, frontend/request_framing.h: more than one terminator
// after the value, or a value that is a number, in a read longer than
// kWholeReadBytes or in several reads), and are fewer than
// kMaxRequestBytes, the bytes that follow within a short wait belong to the
// same request. A request that parses and arrives whole in one read of at
// most kWholeReadBytes bytes is answered at once, whatever ends it; so is
// one that ends at its value, or with one final "\n", "\r\n" or zero byte;
// bytes beyond kMaxRequestBytes are the next request.
//
// Running out of memory while a request is read, parsed or echoed, while
// its command runs or while its reply is written fails the request with
// {"message": "Out of memory: " + what ran out, "ok": false}: the cost
// object is then as it was, and the loop goes on serving. A command that
// runs out after it has begun changing the object for good (see
// PlacementCost::change_cut_short) ends the process with a fatal
// out-of-memory message and the crash report instead. The reply of a
// command that may have changed the object is written into room kept for
// it, so that writing it never fails after the change.
//
// Thread-safety: a RequestLoop is used by one thread; it is the only user
// of its PlacementCost while it runs.
#ifndef FRONTEND_REQUEST_LOOP_H_
#define FRONTEND_REQUEST_LOOP_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "base/out_of_memory_reserve.h"
#include "engine/placement_cost.h"
#include "frontend/request_limit.h"
#include "json/reader.h"

namespace frontend {

class RequestLoop {
 public:
  // `plc` must outlive the loop.
  explicit RequestLoop(veldrana::PlacementCost* plc);
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;
  ~RequestLoop();

  // Parses `request`, runs the command it names and returns the reply text
  // (one JSON text and "\n"). Never fails: a request that does not parse is
  // answered with {"message": "Json Parse Error " + request + ": " + the
  // parser's error text, "ok": false}.
  std::string HandleRequest(absl::string_view request);

  // The same, appending the reply text to `reply`, so that a caller can keep
  // one buffer for every reply. It first makes room in `reply` for the
  // "Out of memory" reply; when even that fails it throws std::bad_alloc
  // before the request is looked at. Unlike Serve's buffer, `reply` keeps no
  // room for other replies.
  void HandleRequest(absl::string_view request, std::string* reply);

  // Answers `request`, the bytes of one read, as Serve answers a request
  // that arrives whole in one read: with the loop's own buffers and the room
  // Serve keeps in them. Returns the reply text, valid until the next call
  // of AnswerRequest or Serve. Serve is this between a read and a write;
  // tests use it to run a request on the very path of a served one (the
  // allocation-failure test counts each allocation of a request so).
  absl::string_view AnswerRequest(absl::string_view request);

  // Serves the connection `fd` until it ends: reads a request, writes its
  // reply, and again. Returns only when the controller has gone: UNAVAILABLE
  // when a read returns end of stream, or when a read or write fails (the
  // message names the failing call and the system's error text; it is
  // empty when it could not be allocated). An interrupted call is resumed.
  // Does not close `fd`. Throws nothing: when the buffers it keeps cannot be
  // made, the process ends with the out-of-memory report. Gives the loop's
  // out-of-memory reserve back before it returns (for good: the loop is not
  // served again), so that the process end finds room.
  absl::Status Serve(int fd);

  // For tests: how long Serve waits for more of a request that does not
  // parse or may go on (200 ms), so that a test can tell a wait from an
  // answer without timing one.
  void set_rest_of_request_wait_ms_for_testing(int ms) { rest_of_request_wait_ms_ = ms; }

 private:
  // Makes the buffers Serve keeps (once).
  void PrepareBuffers();

  veldrana::PlacementCost& plc_;
  std::unique_ptr<Json::CharReader> reader_;
  // Given back before the process ends out of memory (see the .cc).
  OutOfMemoryReserve out_of_memory_reserve_;
  // Room for one request and a zero byte behind it; reused for every read.
  // Made by Serve: HandleRequest alone does not need it.
  std::vector<char> request_buffer_;
  // The reply being written; reused for every reply.
  std::string reply_buffer_;
  // See set_rest_of_request_wait_ms_for_testing.
  int rest_of_request_wait_ms_;
};

}  // namespace frontend

#endif  // FRONTEND_REQUEST_LOOP_H_
