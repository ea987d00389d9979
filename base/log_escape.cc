#include "base/log_escape.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "utf8_range/utf8_validity.h"

namespace base_logging {
namespace {

// The length of the well-formed UTF-8 sequence that starts at text[at] (a
// byte from 80 on) when it is kept, or 0: bytes of no such sequence, and the
// C1 controls U+0080..U+009F (C2 80..C2 9F), are escaped.
size_t KeptSequenceLength(absl::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || text.size() - at < length) return 0;
  if (!utf8_range::IsStructurallyValid(text.substr(at, length))) return 0;
  if (lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) return 0;
  return length;
}

// The escape of the byte `c`, written into `room`.
absl::string_view EscapeOf(unsigned char c, char (&room)[4]) {
  static constexpr char kHex[] = "0123456789abcdef";
  room[0] = '\\';
  switch (c) {
    case '\\':
      room[1] = '\\';
      return absl::string_view(room, 2);
    case '\n':
      room[1] = 'n';
      return absl::string_view(room, 2);
    case '\r':
      room[1] = 'r';
      return absl::string_view(room, 2);
    case '\t':
      room[1] = 't';
      return absl::string_view(room, 2);
    default:
      room[1] = 'x';
      room[2] = kHex[c >> 4];
      room[3] = kHex[c & 0xF];
      return absl::string_view(room, 4);
  }
}

// Hands the escape of `text` to `write`, piece by piece: runs of kept bytes
// whole, escapes one by one. The one escaping loop of every form below.
template <typename Write>
void EscapePieces(absl::string_view text, Write&& write) {
  size_t run = 0;  // start of the kept bytes not yet written
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      ++at;
      continue;
    }
    if (c >= 0x80) {
      if (const size_t length = KeptSequenceLength(text, at); length > 0) {
        at += length;
        continue;
      }
    }
    if (at > run) write(text.substr(run, at - run));
    char room[4];
    write(EscapeOf(c, room));
    run = ++at;
  }
  if (at > run) write(text.substr(run, at - run));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const LogEscaped& escaped) {
  EscapePieces(escaped.text_, [&out](absl::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  return out;
}

std::string LogEscapedText(absl::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  EscapePieces(text, [&escaped](absl::string_view piece) { escaped.append(piece.data(), piece.size()); });
  return escaped;
}

const char* LogEscapedInto(absl::string_view text, char* buffer, size_t size) {
  static constexpr absl::string_view kCut = "...";
  const size_t limit = size - 1;              // room for the text, the NUL aside
  const size_t soft = limit - kCut.size();    // room for the text before "..."
  size_t used = 0;
  // The longest prefix of the escape within `soft` that ends between two
  // characters or escapes: where "..." goes if the text is cut.
  size_t safe = 0;
  bool cut = false;
  EscapePieces(text, [&](absl::string_view piece) {
    if (cut) return;
    // A kept run never holds a backslash: a piece that begins with one is an
    // escape, which is kept whole or left out.
    const bool escape = piece[0] == '\\';
    if (used <= soft) {
      if (!escape) {
        size_t k = std::min(piece.size(), soft - used);
        while (k > 0 && k < piece.size() && (static_cast<unsigned char>(piece[k]) & 0xC0) == 0x80) {
          --k;
        }
        safe = used + k;
      } else if (used + piece.size() <= soft) {
        safe = used + piece.size();
      }
    }
    if (used + piece.size() <= limit) {
      memcpy(buffer + used, piece.data(), piece.size());
      used += piece.size();
      return;
    }
    cut = true;
    if (safe > used) memcpy(buffer + used, piece.data(), safe - used);
    used = safe;
    memcpy(buffer + used, kCut.data(), kCut.size());
    used += kCut.size();
  });
  buffer[used] = '\0';
  return buffer;
}

}  // namespace base_logging
