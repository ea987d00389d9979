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
#include "absl/status/statusor.h"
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

// How long a request that does not parse waits for more of its bytes. The
// pieces of a request larger than the socket's buffer follow each other
// within moments, once this side has read the piece before; a request that
// is truly malformed or cut short is answered after this wait.
constexpr int kRestOfRequestTimeoutMs = 200;

// The text of a request: the bytes up to the first zero byte.
absl::string_view RequestText(absl::string_view bytes) {
  return bytes.substr(0, std::min(bytes.size(), bytes.find('\0')));
}

// For a request whose text parses: whether the `size` bytes read may be only
// the start of the request, so that what follows within the wait still
// belongs to it. A piece that ends at its value, or with one final "\n",
// "\r\n" or zero byte after it, is answered at once (what the client and
// nearly every peer send); so is a text after which one zero byte was the
// last byte read. Anything else read past the value (more blanks, a comment,
// bytes behind a zero byte) may go on in the next piece, as may a number,
// whose every prefix is a number. A look at the last bytes for the request
// of every day: no wait and no system call there.
bool MayGoOn(size_t size, absl::string_view text, const Json::Value& value) {
  // A zero byte was read: the text is whole, only bytes behind it can follow.
  if (text.size() < size) return size - text.size() > 1;
  const Json::ValueType type = value.type();
  return type == Json::intValue || type == Json::uintValue || type == Json::realValue ||
         !EndsAtItsValue(text);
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
// Returns the number of bytes read, 0 at the end of the stream.
absl::StatusOr<size_t> ReadOnce(int fd, char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t n = read(fd, buffer, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SystemError("read", errno);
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
      out_of_memory_reserve_(kOutOfMemoryReserveBytes) {}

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
  // static destructors) has room when a request used the memory up.
  absl::Cleanup give_back_reserve = [this] { out_of_memory_reserve_.Release(); };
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
  // (The read's failure is handed on as it is: no status builder, whose
  // record would be an allocation.)
  for (;;) {
    absl::StatusOr<size_t> read = ReadOnce(fd, buffer, kMaxRequestBytes);
    if (!read.ok()) return std::move(read).status();
    size_t size = *read;
    if (size == 0) return ServeEnded("The controller closed the connection");
    absl::string_view text = RequestText(absl::string_view(buffer, size));
    ParsedRequest parsed = Parse(*reader_, text);
    // A request larger than the socket's buffer arrives in pieces, the next
    // one once this side has read the one before, so a piece alone seldom
    // parses. While the request does not parse, or parses but may go on
    // (MayGoOn: a valid request can be a value followed by many blanks, or
    // by a zero byte and anything), and the limit is not reached, what
    // follows within the wait belongs to the same request: it is read into
    // the buffer behind the bytes before and the text parsed again. (Bytes
    // behind a zero byte do not change the text; they are read so that they
    // do not become a request of their own.)
    //
    // A parse that ran out of memory did not tell whether the request is
    // whole, so its rest is gathered as that of a request that does not
    // parse, and the whole parsed again: the request gets one reply (its
    // own, or "Out of memory" when the last parse ran out too), and no piece
    // of it is read as a request of its own.
    bool ended = false;
    while ((!parsed.ok || MayGoOn(size, text, parsed.value)) && !ended &&
           size < kMaxRequestBytes &&
           WaitReadable(fd, kRestOfRequestTimeoutMs)) {
      const size_t before = size;
      do {
        read = ReadOnce(fd, buffer + size, kMaxRequestBytes - size);
        if (!read.ok()) return std::move(read).status();
        const size_t n = *read;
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
    // The reply buffer lives as long as the loop: its room is reused.
    std::string& reply = reply_buffer_;
    reply.clear();
    Respond(plc_, &out_of_memory_reserve_, text, parsed, &reply);
    size_t written = 0;
    while (written < reply.size()) {
      const ssize_t w = write(fd, reply.data() + written, reply.size() - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return SystemError("write", errno);
      }
      written += static_cast<size_t>(w);
    }
  }
}

}  // namespace frontend
