#include "frontend/request_framing.h"

#include <string.h>

#include <algorithm>

#include "absl/strings/match.h"

namespace frontend {
namespace {

constexpr size_t kNone = absl::string_view::npos;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte at or after `pos` that is neither blank nor in a comment;
// text.size() at the end, kNone when the text ends inside a "/* */" comment.
// A '/' that begins no comment is such a byte.
size_t SkipBlanksAndComments(absl::string_view text, size_t pos) {
  while (pos < text.size()) {
    if (IsBlank(text[pos])) {
      ++pos;
    } else if (text[pos] == '/' && pos + 1 < text.size() && text[pos + 1] == '/') {
      // A line comment ends at CR or LF (or with the text).
      pos += 2;
      while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') ++pos;
    } else if (text[pos] == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
      const size_t close = text.find("*/", pos + 2);
      if (close == kNone) return kNone;
      pos = close + 2;
    } else {
      return pos;
    }
  }
  return pos;
}

// The offset past the string whose opening quote is at `pos`; kNone when the
// text ends inside it.
size_t StringEnd(absl::string_view text, size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return kNone;
}

bool IsWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '+' || c == '-' || c == '.';
}

}  // namespace

static_assert(kWholeReadBytes + kLongestValueJointBytes == kOnePieceBytes);

size_t JsonValueEnd(absl::string_view text) {
  size_t pos = absl::StartsWith(text, "\xEF\xBB\xBF") ? 3 : 0;
  pos = SkipBlanksAndComments(text, pos);
  if (pos == kNone || pos >= text.size()) return kNone;
  const char first = text[pos];
  if (first == '"') return StringEnd(text, pos);
  if (first == '{' || first == '[') {
    size_t depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = StringEnd(text, pos);
        if (pos == kNone) return kNone;
        continue;
      }
      if (c == '/') {
        const size_t after = SkipBlanksAndComments(text, pos);
        if (after == kNone) return kNone;
        // A '/' that begins no comment is a byte like any other here.
        pos = after == pos ? pos + 1 : after;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return pos + 1;
      }
      ++pos;
    }
    return kNone;
  }
  const size_t start = pos;
  while (pos < text.size() && IsWordByte(text[pos])) ++pos;
  return pos == start ? kNone : pos;
}

bool EndsAtItsValue(absl::string_view text) {
  size_t end = text.size();
  if (absl::EndsWith(text, "\r\n")) {
    end -= 2;
  } else if (absl::EndsWith(text, "\n")) {
    end -= 1;
  }
  if (end == 0 || IsBlank(text[end - 1])) return false;
  // Without a '/' there is no comment: only blanks may follow the value of a
  // text that parses, so its last byte that is not blank ends the value.
  if (memchr(text.data(), '/', end) == nullptr) return true;
  return JsonValueEnd(text) == end;
}

RequestJoint FindRequestJoint(absl::string_view text, bool with_zero) {
  const size_t size = text.size() + (with_zero ? 1 : 0);
  if (size <= kOnePieceBytes) return {0, size};
  const size_t value_end = JsonValueEnd(text);
  if (value_end == kNone) return {};
  // What was read ends where the evaluator answers it at once: at the value's
  // end, or after one line end right behind it.
  size_t answered_at = value_end;
  const absl::string_view after = text.substr(value_end);
  if (absl::StartsWith(after, "\r\n")) {
    answered_at += 2;
  } else if (absl::StartsWith(after, "\n")) {
    answered_at += 1;
  }
  const RequestJoint joint = {value_end - 1, std::min(answered_at + 1, size)};
  // The first write of the request is more than kWholeReadBytes long, so
  // that no read of it (which never cuts a write of at most kOnePieceBytes)
  // is taken for a request that arrived whole: the joint and the bytes
  // before it when it ends within the first kOnePieceBytes bytes, else the
  // bytes before a joint that begins beyond kWholeReadBytes (it holds at
  // most kLongestValueJointBytes bytes).
  if (joint.end <= kOnePieceBytes) return {0, kOnePieceBytes};
  return joint;
}

bool RequestMayGoOn(size_t bytes_read, absl::string_view text, bool one_read, bool number) {
  // Whole writes only: no more of the request is on its way. (The test the
  // request of every day ends at.)
  if (one_read && bytes_read <= kWholeReadBytes) return false;
  // A zero byte was read: the text is whole, only bytes behind it can follow.
  if (text.size() < bytes_read) return bytes_read - text.size() > 1;
  return number || !EndsAtItsValue(text);
}

}  // namespace frontend
