// RawBufferWriter: a bounded text cursor over a caller's fixed buffer, for
// code that may not allocate (heap reports, stack dumps, signal handlers).
//
//   char buffer[256];
//   quorix::RawBufferWriter writer;
//   writer.Reset(buffer, sizeof(buffer));
//   writer.Append("leaked %zu byte object %p", size, address);
//   Print(writer.text());
//
// Text that does not fit is cut: the buffer always holds a NUL-terminated
// string of at most n - 1 characters, and once the cursor has reached the
// last byte every further append is skipped. Formatting goes through absl's
// string-format routine, which does not allocate.
//
// Thread-safety: one writer belongs to one thread. Async-signal-safe.
#ifndef BASE_RAW_BUFFER_WRITER_H_
#define BASE_RAW_BUFFER_WRITER_H_

#include <cstddef>

#include "absl/strings/str_format.h"

namespace quorix {

struct RawBufferWriter {
  char* base = nullptr;   // start of the buffer
  char* pos = nullptr;    // where the next text goes
  char* limit = nullptr;  // the buffer's last byte, kept for the NUL

  // Starts over on `buffer` of `n` bytes (REQUIRES: n >= 1), which then
  // holds the empty text. With n == 1 every append is skipped.
  void Reset(char* buffer, size_t n);

  // Appends the formatted text, cut where the buffer ends.
  template <typename... Args>
  void Append(const absl::FormatSpec<Args...>& format, const Args&... args) {
    if (pos >= limit) return;
    const size_t room = static_cast<size_t>(limit - pos) + 1;
    Advance(absl::SNPrintF(pos, room, format, args...));
  }

  // The text so far.
  const char* text() const { return base; }

 private:
  // Moves past `written` characters, or to the limit when the formatter
  // failed (negative) or the text was cut.
  void Advance(int written);
};

}  // namespace quorix

#endif  // BASE_RAW_BUFFER_WRITER_H_
