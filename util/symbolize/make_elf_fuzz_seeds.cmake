# Fills the ELF reader fuzzer's seed directory (cmake -P):
#   -DSEEDS=<dir> -DWRITER=<elf_fuzz_seeds> -DOBJECTS=<a.o|b.o|...>
# with the hand-made seeds, an installed executable, object files and their
# copies with zlib- and zstd-compressed debug sections.
file(MAKE_DIRECTORY ${SEEDS})
execute_process(COMMAND ${WRITER} ${SEEDS} COMMAND_ERROR_IS_FATAL ANY)
file(COPY /usr/bin/true DESTINATION ${SEEDS})
string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(object ${objects})
  get_filename_component(name ${object} NAME)
  file(COPY ${object} DESTINATION ${SEEDS})
  foreach(kind zlib-gabi zstd)
    execute_process(COMMAND objcopy --compress-debug-sections=${kind} ${object}
                            ${SEEDS}/${name}.${kind} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
