// The URL's arena and the component buffers that live in it.
//
// A webutil_url::Arena is an UnsafeArena made in one heap allocation that
// also holds a shared empty string (one NUL byte) and the first block, right
// behind the arena object; deleting the arena releases everything at once.
// A webutil_url::Buffer is a NUL-terminated span in such an arena. Buffers
// are resized in place only when they are the arena's last allocation
// (BaseArena::ExtendLastAllocation); otherwise they take new memory and the
// old bytes stay in the arena until it goes.
//
// Thread-safety: none; a URL and its arena belong to one thread at a time.
#ifndef WEBUTIL_URL_BUFFER_H_
#define WEBUTIL_URL_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"
#include "base/arena.h"

namespace webutil_url {

class Arena : public UnsafeArena {
 public:
  // A block size of 0 means 512; the first block has 8 bytes more.
  static Arena* Create(size_t block_size);

  // The single allocation goes with the arena: `delete arena` releases the
  // object, its empty string and its first block together.
  static void operator delete(void* memory) { ::operator delete(memory); }

  // The shared empty string of every empty buffer.
  char* empty_string() { return &empty_string_; }

 private:
  Arena(char* first_block, size_t block_size) : UnsafeArena(first_block, block_size) {}
  char empty_string_ = '\0';
};

struct Buffer {
  char* data;         // NUL-terminated
  int64_t length;     // bytes before the NUL
  int64_t allocated;  // bytes held in the arena, at least length + 1

  // Points at the arena's empty string.
  void InitEmpty(Arena* arena);
  // Gives the memory back when it is the last allocation (and points at the
  // empty string), else writes a NUL at the start. length becomes 0.
  void clear(Arena* arena);
  // Copies `length` bytes and a NUL: in place when the allocation can be
  // resized to length + 1, else into new memory.
  void assign(Arena* arena, const char* text, size_t length);
  // Room for `size` bytes; the old content is not kept (length becomes 0).
  void reserve(Arena* arena, size_t size);
  // Gives back the tail beyond `size` bytes when this is the last
  // allocation. A size above the allocation is logged at ERROR and grown in
  // place when possible, else logged again and left unchanged.
  void shrink(Arena* arena, size_t size);

  absl::string_view view() const;
};

}  // namespace webutil_url

#endif  // WEBUTIL_URL_BUFFER_H_
