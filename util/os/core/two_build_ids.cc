// A shared object for the image-info test whose PT_NOTE segment holds a
// second GNU build-id note besides the one the linker writes.
asm(R"(
  .pushsection .note.second_build_id, "a", @note
  .balign 4
  .long 4
  .long 8
  .long 3
  .asciz "GNU"
  .byte 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04
  .popsection
)");

extern "C" int image_info_two_build_ids_marker() { return 42; }
