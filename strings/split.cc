#include "strings/split.h"

#include <algorithm>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"

namespace {

void SplitEscaped(absl::string_view text, char delimiter, bool skip_empty,
                  std::vector<std::string>* out) {
  if (delimiter == '\\') {
    absl::raw_logging_internal::RawLog(absl::LogSeverity::kFatal, "split.cc", 430,
                                       "Check %s failed: %s", "!delimiter_check('\\\\')",
                                       "\\ is not allowed as a delimiter.");
  }
  std::string piece;
  auto finish_piece = [&] {
    if (!skip_empty || !piece.empty()) out->push_back(std::move(piece));
    piece.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == delimiter) {
      finish_piece();
    } else if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      if (next != '\\' && next != delimiter) piece.push_back('\\');
      piece.push_back(next);
    } else {
      piece.push_back(c);
    }
  }
  finish_piece();
}

// The verbose line of the key/value splitters, attributed to their source.
void LogUnparsable(int line, absl::string_view what, absl::string_view text) {
  if (VLOG_IS_ON(1)) {
    base_logging::LogMessage("strings/split.cc", line, base_logging::INFO).WithVerbosity(1)
        << what << text;
  }
}

bool ParsePort(absl::string_view text, uint16_t* port) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

void SplitEscapedString(absl::string_view text, char delimiter, std::vector<std::string>* out) {
  SplitEscaped(text, delimiter, /*skip_empty=*/false, out);
}

void SplitEscapedStringSkipEmpty(absl::string_view text, char delimiter,
                                 std::vector<std::string>* out) {
  SplitEscaped(text, delimiter, /*skip_empty=*/true, out);
}

void BackslashUnescape(absl::string_view text, const CharSet& allowed, std::string* out) {
  bool held = false;  // a backslash waits for the next character
  for (char c : text) {
    if (held) {
      if (allowed.Contains(c)) {
        out->push_back(c);
        held = false;
        continue;
      }
      out->push_back('\\');
      held = false;
    }
    if (c == '\\') {
      held = true;
    } else {
      out->push_back(c);
    }
  }
  if (held) out->push_back('\\');
}

bool SplitStringAndParse(absl::string_view text, void* context,
                         bool (*callback)(void*, absl::string_view, absl::string_view)) {
  for (absl::string_view piece : absl::StrSplit(text, ',', absl::SkipEmpty())) {
    const size_t colon = piece.find(':');
    if (colon == absl::string_view::npos || piece.find(':', colon + 1) != absl::string_view::npos) {
      return false;
    }
    callback(context, piece.substr(0, colon), piece.substr(colon + 1));
  }
  return true;
}

bool SplitStringIntoKeyValues(absl::string_view line, absl::string_view kv_delimiters,
                              absl::string_view value_delimiters, std::string* key,
                              std::vector<std::string>* values) {
  key->clear();
  values->clear();
  const size_t key_end = line.find_first_of(kv_delimiters);
  if (key_end == absl::string_view::npos) {
    LogUnparsable(237, "cannot parse key from line: ", line);
    return false;
  }
  key->assign(line.data(), key_end);
  const size_t value_start = line.find_first_not_of(kv_delimiters, key_end);
  if (value_start == absl::string_view::npos) {
    LogUnparsable(246, "cannot parse value from line: ", line);
    return false;
  }
  const absl::string_view value = line.substr(value_start);
  if (value_delimiters.empty()) {
    values->emplace_back(value);
  } else {
    for (absl::string_view part : absl::StrSplit(value, absl::ByAnyChar(value_delimiters))) {
      values->emplace_back(part);
    }
  }
  if (values->empty()) {
    LogUnparsable(261, "cannot parse value from line: ", line);
    return false;
  }
  return true;
}

bool SplitStringIntoKeyValuePairs(absl::string_view text, absl::string_view kv_delimiters,
                                  absl::string_view pair_delimiters,
                                  std::vector<std::pair<std::string, std::string>>* pairs) {
  pairs->clear();
  std::vector<absl::string_view> parts;
  if (pair_delimiters.empty()) {
    parts.push_back(text);
  } else {
    parts = absl::StrSplit(text, absl::ByAnyChar(pair_delimiters));
  }
  bool all_parsed = true;
  std::string key;
  std::vector<std::string> values;
  for (absl::string_view part : parts) {
    if (!SplitStringIntoKeyValues(part, kv_delimiters, "", &key, &values)) all_parsed = false;
    pairs->emplace_back(key, values.empty() ? std::string() : values[0]);
  }
  return all_parsed;
}

bool SplitHostPort(absl::string_view text, int32_t default_port, absl::string_view* host,
                   uint16_t* port) {
  absl::string_view host_part;
  absl::string_view port_text;
  bool use_default = false;
  if (text.empty()) {
    use_default = true;
  } else if (text[0] == '[') {
    const size_t close = text.rfind(']');
    if (close == absl::string_view::npos) return false;
    host_part = text.substr(1, close - 1);
    if (host_part.empty() || host_part.find(':') == absl::string_view::npos) return false;
    const absl::string_view rest = text.substr(close + 1);
    if (rest.empty()) {
      use_default = true;
    } else if (rest[0] == ':' && rest.size() > 1) {
      port_text = rest.substr(1);
    } else {
      return false;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const size_t colon = text.find(':');
    host_part = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (port_text.empty()) return false;
  } else {
    host_part = text;  // a name, or a v6 address without brackets
    use_default = true;
  }
  uint16_t port_value = 0;
  if (use_default) {
    if (static_cast<uint32_t>(default_port) > 65535) return false;
    port_value = static_cast<uint16_t>(default_port);
  } else if (!ParsePort(port_text, &port_value)) {
    return false;
  }
  *host = host_part;
  *port = port_value;
  return true;
}
