/*
 * Copies input bytes into a caller's buffer in one pass, turning the five markup characters into
 * entities and, on request, white space into spaces. The string forms size a std::string for the
 * worst case, escape straight into its storage and then cut it to the written length.
 */
#include "strings/html_escape.h"

#include <algorithm>
#include <cstring>

namespace {

// Bytes that are copied as they are in every mode.
struct PlainBytes {
  bool plain[256];
  constexpr PlainBytes() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = true;
    // White space is marked here too, so it reaches the switch's default case, which keeps it or
    // turns it into a space.
    for (unsigned char c : {'"', '&', '\'', '<', '>', ' ', '\t', '\n', '\v', '\f', '\r'}) {
      plain[c] = false;
    }
  }
};
constexpr PlainBytes kPlain;

template <size_t N>
inline char* Put(char* out, const char (&text)[N]) {
  // N - 1 leaves out the literal's terminating NUL; the caller gets the position just past the
  // entity.
  memcpy(out, text, N - 1);
  return out + N - 1;
}

}  // namespace

size_t HtmlEscapeToBuffer(const char* text, size_t length, char* buffer, size_t buffer_size,
                          bool white_space_to_space, bool backslash_mode) {
  if (buffer_size == 0) return 0;
  const size_t reserve = backslash_mode ? 7 : 6;
  char* out = buffer;
  // Each step writes at most the reserve, so stopping once out reaches limit keeps the last byte
  // free for the NUL; with buffer_size 8 and no backslash mode limit is buffer + 2, and "abcdefgh"
  // yields "ab".
  char* const limit = buffer_size > reserve ? buffer + (buffer_size - reserve) : buffer;
  const char* const end = text + length;
  for (const char* in = text; in < end && out < limit; ++in) {
    const unsigned char c = static_cast<unsigned char>(*in);
    if (kPlain.plain[c]) {
      *out++ = static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '"':
        if (backslash_mode) *out++ = '\\';
        out = Put(out, "&quot;");
        break;
      case '\'':
        if (backslash_mode) *out++ = '\\';
        out = Put(out, "&#39;");
        break;
      case '&':
        out = Put(out, "&amp;");
        break;
      case '<':
        out = Put(out, "&lt;");
        break;
      case '>':
        out = Put(out, "&gt;");
        break;
      default:  // white space
        *out++ = white_space_to_space ? ' ' : static_cast<char>(c);
        break;
    }
  }
  const size_t written = std::min(static_cast<size_t>(out - buffer), buffer_size - 1);
  buffer[written] = '\0';
  return written;
}

namespace {

void Escape(const char* text, size_t length, bool white_space_to_space, std::string* output) {
  output->clear();
  // This is enough for every byte: limit sits 6 * length - 5 bytes in, and before the last input
  // byte at most 6 * (length - 1) bytes are written.
  output->resize(6 * length + 1);
  const size_t written = HtmlEscapeToBuffer(text, length, output->data(), output->size(),
                                            white_space_to_space, /*backslash_mode=*/false);
  output->resize(written);
}

}  // namespace

void HtmlEscape(const char* text, size_t length, std::string* output) {
  Escape(text, length, false, output);
}

void HtmlEscapeWithSpaces(const char* text, size_t length, std::string* output) {
  Escape(text, length, true, output);
}

std::string HtmlEscape(absl::string_view text) {
  std::string output;
  Escape(text.data(), text.size(), false, &output);
  return output;
}

std::string HtmlEscapeWithSpaces(absl::string_view text) {
  std::string output;
  Escape(text.data(), text.size(), true, &output);
  return output;
}
