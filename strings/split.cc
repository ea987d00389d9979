/*
 * Splits text into a host and a port, accepting a bracketed host containing a colon, as in
 * "[::1]:80", or an unbracketed host with at most one colon; without a port the default is used.
 * The outputs are written only on success.
 */
#include "strings/split.h"

namespace {

bool ParsePort(absl::string_view text, uint16_t* port) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps value far below the uint32_t limit.
    if (value > 65535) return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool SplitHostPort(absl::string_view text, int32_t default_port, absl::string_view* host,
                   uint16_t* port) {
  absl::string_view host_text;
  absl::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.rfind(']');
    if (close == absl::string_view::npos) return false;
    host_text = text.substr(1, close - 1);
    if (host_text.empty() || host_text.find(':') == absl::string_view::npos) return false;
    const absl::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || rest.size() < 2) return false;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = text.find(':');
    // Two or more colons without brackets make the whole text the host, so "::1" gets the default
    // port.
    if (colon != absl::string_view::npos && text.find(':', colon + 1) == absl::string_view::npos) {
      host_text = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (port_text.empty()) return false;
      has_port = true;
    } else {
      host_text = text;
    }
  }
  uint16_t value;
  if (has_port) {
    if (!ParsePort(port_text, &value)) return false;
  } else {
    // A negative default converts to a large unsigned value and is rejected.
    if (static_cast<uint32_t>(default_port) > 65535) return false;
    value = static_cast<uint16_t>(default_port);
  }
  *host = host_text;
  *port = value;
  return true;
}
