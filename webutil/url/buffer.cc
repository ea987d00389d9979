/*
 * Creates the URL arena and its first block in one heap allocation, and implements Buffer on top
 * of it. Each resize first tries ExtendLastAllocation, which succeeds only for the arena's latest
 * allocation; when it fails, assign and reserve take new memory. Buffers on the shared empty
 * string skip that call, because that byte lies in the Arena object and not in a block.
 */
#include "webutil/url/buffer.h"

#include <cstring>
#include <new>

#include "base/logging.h"

namespace webutil_url {

Arena* Arena::Create(size_t block_size) {
  if (block_size == 0) block_size = 512;
  const size_t first_block_size = block_size + 8;
  // sizeof(Arena) is a multiple of its 8-byte alignment, so the first block
  // starts 8-aligned and loses nothing at a reset.
  static_assert(sizeof(Arena) % alignof(Arena) == 0 && alignof(Arena) >= 8);
  // Example: a block size of 0 becomes 512, so the first block is 520 bytes long and sits right
  // behind the object.
  void* memory = ::operator new(sizeof(Arena) + first_block_size);
  char* first_block = static_cast<char*>(memory) + sizeof(Arena);
  return new (memory) Arena(first_block, first_block_size);
}

void Buffer::InitEmpty(Arena* arena) {
  data = arena->empty_string();
  length = 0;
  allocated = 1;
}

void Buffer::clear(Arena* arena) {
  // Passing 0 hands the whole allocation back to the arena.
  if (data != arena->empty_string() && arena->ExtendLastAllocation(data, 0)) {
    InitEmpty(arena);
    return;
  }
  data[0] = '\0';
  length = 0;
}

void Buffer::assign(Arena* arena, const char* text, size_t text_length) {
  const size_t size = text_length + 1;
  if (data == arena->empty_string() || !arena->ExtendLastAllocation(data, size)) {
    data = arena->Alloc(size);
  }
  allocated = static_cast<int64_t>(size);
  // memmove and not memcpy: after an in-place extension, `text` may lie inside `data`.
  memmove(data, text, text_length);
  data[text_length] = '\0';
  length = static_cast<int64_t>(text_length);
}

void Buffer::reserve(Arena* arena, size_t size) {
  if (data == arena->empty_string() || !arena->ExtendLastAllocation(data, size)) {
    data = arena->Alloc(size);
  }
  allocated = static_cast<int64_t>(size);
  length = 0;
}

void Buffer::shrink(Arena* arena, size_t size) {
  if (static_cast<int64_t>(size) > allocated) {
    LOG(ERROR) << "size " << size << " alloc " << allocated;
    if (!arena->ExtendLastAllocation(data, size)) {
      LOG(ERROR) << "old size " << allocated << " new size " << size << " ptr "
                 << static_cast<const void*>(data);
      return;
    }
    allocated = static_cast<int64_t>(size);
    return;
  }
  // Not the last allocation: the larger allocation is kept, silently.
  if (arena->ExtendLastAllocation(data, size)) allocated = static_cast<int64_t>(size);
}

absl::string_view Buffer::view() const {
  return absl::string_view(data, static_cast<size_t>(length));
}

}  // namespace webutil_url
