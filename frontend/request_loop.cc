#include "frontend/request_loop.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/resource.h"
#include "frontend/command_dispatch.h"
#include "frontend/json_conversions.h"
#include "frontend/request_framing.h"
#include "json/value.h"
#include "safe_json_parsing/shim/json_shim.h"
#include "safe_json_parsing/shim/strict_parser.h"

namespace frontend {
namespace {

// The UNAVAILABLE status that ends Serve. When its message cannot be
// allocated, the code alone: the loop ends either way, and Serve throws
// nothing.
absl::Status ServeEnded(absl::string_view message) {
  try {
    return absl::UnavailableError(message);
  } catch (const std::bad_alloc&) {
    // A status without a message allocates nothing.
    return absl::Status(absl::StatusCode::kUnavailable, absl::string_view());
  }
}

absl::Status SystemError(absl::string_view call, int error) {
  try {
    return ServeEnded(absl::StrCat(call, ": ", strerror(error)));
  } catch (const std::bad_alloc&) {
    return ServeEnded(absl::string_view());
  }
}

std::unique_ptr<Json::CharReader> NewRequestReader() {
  // Default back end: the strict parser.
  jsoncpp_shim::CharReaderBuilder builder;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Memory set aside while the loop runs (an OutOfMemoryReserve) and given
// back before the process ends out of memory, by StopOutOfMemoryInChange or
// else by the fatal message or the failure handler, so that both have room
// (as start-up's netlist load keeps it).
constexpr size_t kOutOfMemoryReserveBytes = size_t{8} << 20;

// Room kept in the reply buffer (Serve, AnswerRequest), so that the reply
// of a command that may have changed the cost object is written without an
// allocation that could fail after the change. Its reply is null or a
// status; a status's text takes at most six bytes a byte of its message
// (AppendStatusReplyText). The longest message after a change is a failed
// restore's, which quotes a line of the placement file: at most 64 KiB
// (engine/placement_file.cc) and a short text around it.
constexpr size_t kLongestChangeMessageBytes = 64 * 1024 + 256;
constexpr size_t kReplyRoomBytes = 6 * kLongestChangeMessageBytes + 64;

// The reply of a request that ran out of memory, around the reason.
constexpr absl::string_view kOutOfMemoryReplyStart = "{\"message\":\"Out of memory: ";
constexpr absl::string_view kOutOfMemoryReplyEnd = "\",\"ok\":false}\n";
// Room for the whole reply (the reason needs no escape).
constexpr size_t kOutOfMemoryReplyBytes =
    kOutOfMemoryReplyStart.size() + kMemoryExhaustionTextSize + kOutOfMemoryReplyEnd.size();
static_assert(kOutOfMemoryReplyBytes <= kReplyRoomBytes);

// How long a request that does not parse, or that parses but may go on
// (RequestMayGoOn), waits for more of its bytes. The pieces of a request
// larger than the socket's buffer follow each other within moments, once
// this side has read the piece before; a request that is truly malformed or
// cut short is answered after this wait.
constexpr int kRestOfRequestTimeoutMs = 200;

// The text of a request: the bytes up to the first zero byte.
absl::string_view RequestText(absl::string_view bytes) {
  return bytes.substr(0, std::min(bytes.size(), bytes.find('\0')));
}

// Whether `value` is a number (RequestMayGoOn: every prefix of a number is
// a number).
bool IsNumber(const Json::Value& value) {
  const Json::ValueType type = value.type();
  return type == Json::intValue || type == Json::uintValue || type == Json::realValue;
}

// One request text, parsed.
struct ParsedRequest {
  bool ok = false;
  // The parser ran out of memory (ok is false).
  bool out_of_memory = false;
  Json::Value value;
  Json::String errors;
};

// Marks `parsed` as a parse that ran out of memory. Out of line, so that
// Parse stays as small as the request path had it.
[[gnu::cold, gnu::noinline]] void MarkOutOfMemory(ParsedRequest* parsed) {
  parsed->ok = false;
  parsed->out_of_memory = true;
  parsed->value = Json::Value();
  // Gives back what the error text held (swap: no allocation).
  Json::String().swap(parsed->errors);
}

// Running out of memory while parsing (the reader throws std::bad_alloc,
// jsoncpp_shim/json_shim.h) gives a ParsedRequest marked out_of_memory.
ParsedRequest Parse(Json::CharReader& reader, absl::string_view text) {
  ParsedRequest parsed;
  try {
    parsed.ok = reader.parse(text.data(), text.data() + text.size(), &parsed.value,
                             &parsed.errors);
  } catch (const std::bad_alloc&) {
    MarkOutOfMemory(&parsed);
  }
  return parsed;
}

// Appends the failure reply of a request that ran out of memory,
// {"message": "Out of memory: " + what ran out, "ok": false}, without
// allocating when `reply` has room for kOutOfMemoryReplyBytes more bytes
// (the loop's reply buffer always has).
void AppendOutOfMemoryReply(std::string* reply) {
  char reason[kMemoryExhaustionTextSize];
  const size_t length = FormatMemoryExhaustionText(reason, sizeof(reason));
  reply->append(kOutOfMemoryReplyStart.data(), kOutOfMemoryReplyStart.size());
  reply->append(reason, length);
  reply->append(kOutOfMemoryReplyEnd.data(), kOutOfMemoryReplyEnd.size());
}

// The command name of a parsed request, for a message; "" when it has none.
// Allocates nothing.
absl::string_view CommandName(const Json::Value& request) {
  const char* begin;
  const char* end;
  if (!request.isObject()) return "";
  const Json::Value& name = request["name"];
  if (!name.isString() || !name.getString(&begin, &end)) return "";
  return absl::string_view(begin, static_cast<size_t>(end - begin));
}

// Ends the process: `command` ran out of memory with the cost object
// half-changed. `reserve` is given back first.
[[noreturn]] void StopOutOfMemoryInChange(absl::string_view command,
                                          OutOfMemoryReserve* reserve) {
  reserve->Release();
  LOG(FATAL) << "Out of memory in \"" << base_logging::LogEscaped(command)
             << "\" after it had begun changing the placement, which cannot be undone: "
             << MemoryExhaustionReason().text();
  abort();  // not reached
}

// Appends the reply text for the request `text`, parsed as `parsed`, to
// `reply`. `reserve`: see StopOutOfMemoryInChange.
//
// Choice: running out of memory (std::bad_alloc, or a string jsoncpp could
// not allocate) anywhere in a request, its parse, its command, the echo of
// a request that does not parse or the writing of its reply, fails the
// request with the "Out of memory" reply, which then means that nothing
// changed: every command leaves the cost object as it was when it runs out
// of memory (what it allocates comes before its first change, or the change
// is undone; PlacementCost's contract), and what the request had allocated
// is freed by now. The reply of a command that may have changed the object
// (null or a status) is written into the room the reply buffer keeps, so
// writing it allocates nothing after the change. A command that had begun
// changing the object for good (a FinalChange span: restoring a placement
// file's lines, placing the optimiser's nodes) cannot fail that way: the
// process ends with the out-of-memory report instead, as a netlist load
// that runs out does, rather than reply a failure over a half-made change.
// The "Out of memory" reply itself is written without allocating (it fits
// the room).
void Respond(veldrana::PlacementCost& plc, OutOfMemoryReserve* reserve,
             absl::string_view text, const ParsedRequest& parsed, std::string* reply) {
  const size_t before = reply->size();
  try {
    if (parsed.ok) {
      DispatchCommandReply(plc, parsed.value).AppendText(reply);
      return;
    }
    if (!parsed.out_of_memory) {
      // Bytes of the request that are not UTF-8 are echoed as U+FFFD: the
      // reply writer would otherwise fold the bytes that follow a broken
      // sequence into one wrong character.
      AppendStatusReplyText(
          absl::InvalidArgumentError(absl::StrCat("Json Parse Error ",
                                                  jsoncpp_shim::ReplaceInvalidUtf8(text), ": ",
                                                  parsed.errors)),
          reply);
      return;
    }
  } catch (const std::bad_alloc&) {
    if (parsed.ok && plc.change_cut_short()) {
      StopOutOfMemoryInChange(CommandName(parsed.value), reserve);
    }
  } catch (const Json::RuntimeError& error) {
    if (!jsoncpp_shim::IsAllocationFailure(error)) throw;
    if (parsed.ok && plc.change_cut_short()) {
      StopOutOfMemoryInChange(CommandName(parsed.value), reserve);
    }
  }
  reply->resize(before);
  AppendOutOfMemoryReply(reply);
}

// Reads once into [buffer, buffer + capacity), resuming an interrupted read.
// Returns the number of bytes read, 0 at the end of the stream, or -1 with
// errno set. (No status here: Serve gives its reserve back before it builds
// the status that ends it.)
ssize_t ReadOnce(int fd, char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t n = read(fd, buffer, capacity);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Waits up to `timeout_ms` for `fd` to become readable. True when a read
// would not block (bytes, end of stream or an error are waiting).
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&p, 1, timeout_ms);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;  // the read reports it
  }
}

}  // namespace

RequestLoop::RequestLoop(veldrana::PlacementCost* plc)
    : plc_(*plc),
      reader_(NewRequestReader()),
      out_of_memory_reserve_(kOutOfMemoryReserveBytes),
      rest_of_request_wait_ms_(kRestOfRequestTimeoutMs) {}

RequestLoop::~RequestLoop() = default;

std::string RequestLoop::HandleRequest(absl::string_view request) {
  std::string reply;
  HandleRequest(request, &reply);
  return reply;
}

void RequestLoop::HandleRequest(absl::string_view request, std::string* reply) {
  // Room for the "Out of memory" reply before anything runs (tested here:
  // the reserve call alone would cost a request a fraction more).
  if (reply->capacity() - reply->size() < kOutOfMemoryReplyBytes) {
    reply->reserve(reply->size() + kOutOfMemoryReplyBytes);
  }
  const absl::string_view text = RequestText(request);
  Respond(plc_, &out_of_memory_reserve_, text, Parse(*reader_, text), reply);
}

void RequestLoop::PrepareBuffers() {
  if (request_buffer_.empty()) request_buffer_.resize(kMaxRequestBytes + 1);
  // Room for the reply of every command that changes the cost object (a
  // status or null) from the start: writing the reply of a command that
  // succeeded never runs out of memory.
  reply_buffer_.reserve(kReplyRoomBytes);
}

absl::string_view RequestLoop::AnswerRequest(absl::string_view request) {
  PrepareBuffers();
  const absl::string_view text = RequestText(request);
  const ParsedRequest parsed = Parse(*reader_, text);
  reply_buffer_.clear();
  Respond(plc_, &out_of_memory_reserve_, text, parsed, &reply_buffer_);
  return reply_buffer_;
}

absl::Status RequestLoop::Serve(int fd) {
  // The process ends once Serve returns: the reserve is given back at every
  // return, so that the end (its last log line, the exit handlers and
  // static destructors) has room when a request used the memory up. It is
  // given back before the status that ends the loop is built, so that the
  // status's message (the reason of the end's "Stopping:" line) has room
  // too; the cleanup covers any other way out.
  absl::Cleanup give_back_reserve = [this] { out_of_memory_reserve_.Release(); };
  const auto end = [this](absl::string_view call, int error) {
    out_of_memory_reserve_.Release();
    return SystemError(call, error);
  };
  try {
    PrepareBuffers();
  } catch (const std::bad_alloc&) {
    // Choice: without its buffers the loop cannot read a request nor write
    // even the "Out of memory" reply: the process ends with the
    // out-of-memory report, as a netlist load that runs out does.
    out_of_memory_reserve_.Release();
    LOG(FATAL) << "Out of memory before the first request could be read: "
               << MemoryExhaustionReason().text();
  }
  char* const buffer = request_buffer_.data();
  // Whether the next read begins where a write of the peer began: at the
  // start, and after a request that ended short of the read limit (every
  // read before took all that was queued, so the next one begins where a
  // write began, or inside a long write whose writer was held back longer
  // than the wait, which splits the request anyway). A request cut at the
  // limit may have cut a write: the next read may begin inside it, and so
  // may be its rest, a piece however short.
  bool at_write_start = true;
  for (;;) {
    const ssize_t first = ReadOnce(fd, buffer, kMaxRequestBytes);
    if (first < 0) return end("read", errno);
    if (first == 0) {
      out_of_memory_reserve_.Release();
      return ServeEnded("The controller closed the connection");
    }
    size_t size = static_cast<size_t>(first);
    absl::string_view text = RequestText(absl::string_view(buffer, size));
    ParsedRequest parsed = Parse(*reader_, text);
    // A request larger than the socket's buffer arrives in pieces, the next
    // one once this side has read the one before, so a piece alone seldom
    // parses. While the request does not parse, or parses but may go on,
    // and the limit is not reached, what follows within the wait belongs to
    // the same request: it is read into the buffer behind the bytes before
    // and the text parsed again. (Bytes behind a zero byte do not change
    // the text; they are read so that they do not become a request of their
    // own.)
    //
    // Choice, where a text that parses may go on (RequestMayGoOn,
    // frontend/request_framing.h): only where a read may have cut the
    // request. A first read of at most kWholeReadBytes bytes that began at
    // a write's start holds whole writes (the socket never cuts a write of
    // at most kOnePieceBytes, and the buffer takes a megabyte), and a
    // client's longer request goes out with a first write longer than that;
    // so such a read is a request that arrived whole, answered at once
    // however blanks, line ends, a comment or a zero byte end it (a peer's
    // "1" is the request "1", even when a "2" follows later). A longer read,
    // or bytes gathered from several reads, may go on where more than one
    // final "\n", "\r\n" or zero byte follows the value, or where the value
    // is a number that ends the text: what the client sends around the end
    // of a value never ends a piece there.
    //
    // A parse that ran out of memory did not tell whether the request is
    // whole, so its rest is gathered as that of a request that does not
    // parse, and the whole parsed again: the request gets one reply (its
    // own, or "Out of memory" when the last parse ran out too), and no piece
    // of it is read as a request of its own.
    bool ended = false;
    bool one_read = at_write_start;
    while ((!parsed.ok || RequestMayGoOn(size, text, one_read, IsNumber(parsed.value))) &&
           !ended && size < kMaxRequestBytes && WaitReadable(fd, rest_of_request_wait_ms_)) {
      one_read = false;
      const size_t before = size;
      do {
        const ssize_t more = ReadOnce(fd, buffer + size, kMaxRequestBytes - size);
        if (more < 0) return end("read", errno);
        const size_t n = static_cast<size_t>(more);
        // At the end of the stream the request is answered as it is, and
        // the next read reports the end.
        ended = n == 0;
        size += n;
      } while (!ended && size < kMaxRequestBytes && WaitReadable(fd, 0));
      if (text.size() == before) {
        text = RequestText(absl::string_view(buffer, size));
        parsed = Parse(*reader_, text);
      }
    }
    at_write_start = size < kMaxRequestBytes;
    // The reply buffer lives as long as the loop: its room is reused.
    std::string& reply = reply_buffer_;
    reply.clear();
    Respond(plc_, &out_of_memory_reserve_, text, parsed, &reply);
    size_t written = 0;
    while (written < reply.size()) {
      const ssize_t w = write(fd, reply.data() + written, reply.size() - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return end("write", errno);
      }
      written += static_cast<size_t>(w);
    }
  }
}

}  // namespace frontend
