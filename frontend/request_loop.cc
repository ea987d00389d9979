#include "frontend/request_loop.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "frontend/command_dispatch.h"
#include "frontend/json_conversions.h"
#include "json/value.h"
#include "safe_json_parsing/shim/json_shim.h"
#include "safe_json_parsing/shim/strict_parser.h"

namespace frontend {
namespace {

absl::Status SystemError(absl::string_view call, int error) {
  return absl::UnavailableError(absl::StrCat(call, ": ", strerror(error)));
}

std::unique_ptr<Json::CharReader> NewRequestReader() {
  // Default back end: the strict parser.
  jsoncpp_shim::CharReaderBuilder builder;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

RequestLoop::RequestLoop(veldrana::PlacementCost* plc)
    : plc_(*plc),
      reader_(NewRequestReader()),
      request_buffer_(kMaxRequestBytes + 1) {}

RequestLoop::~RequestLoop() = default;

std::string RequestLoop::HandleRequest(absl::string_view request) {
  // The request ends at its first zero byte.
  request = request.substr(0, std::min(request.size(), request.find('\0')));
  Json::Value parsed;
  Json::String errors;
  if (reader_->parse(request.data(), request.data() + request.size(), &parsed,
                     &errors)) {
    return DispatchCommandReply(plc_, parsed).Text();
  }
  // Bytes of the request that are not UTF-8 are echoed as U+FFFD: the reply
  // writer would otherwise fold the bytes that follow a broken sequence into
  // one wrong character.
  return ReplyText(StatusToJson(absl::InvalidArgumentError(
      absl::StrCat("Json Parse Error ", jsoncpp_shim::ReplaceInvalidUtf8(request),
                   ": ", errors))));
}

absl::Status RequestLoop::Serve(int fd) {
  char* const buffer = request_buffer_.data();
  for (;;) {
    const ssize_t n = read(fd, buffer, kMaxRequestBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", errno);
    }
    if (n == 0) {
      return absl::UnavailableError("The controller closed the connection");
    }
    const std::string reply =
        HandleRequest(absl::string_view(buffer, static_cast<size_t>(n)));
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
