# Helpers shared by every directory's CMakeLists.txt.

# quorix_proto_library(<target> PROTOS a.proto ... [DEPS target ...]
#                      [WHOLE_ARCHIVE])
# Compiles the .proto files with protoc into a static library. Import paths
# are relative to the source root, so a.proto under engine/protobuf/ is
# imported as "engine/protobuf/a.proto" and its header is
# "engine/protobuf/a.pb.h". protobuf_compat/ is an import root of its own
# (searched first): its schemas stand in for the protobuf library's and keep
# that library's names, e.g. "proto2/bridge/message_set.proto".
# WHOLE_ARCHIVE: every generated file stays in each binary that links
# <target>, also when no code names it, so that its static initialiser
# registers its descriptor and extensions (found by name in the generated
# pool). <target> is then an interface over the archive <target>_archive.
set(QUORIX_PROTO_COMPAT_ROOT ${PROJECT_SOURCE_DIR}/protobuf_compat)
function(quorix_proto_library target)
  cmake_parse_arguments(ARG "WHOLE_ARCHIVE" "" "PROTOS;DEPS" ${ARGN})
  set(archive ${target})
  if(ARG_WHOLE_ARCHIVE)
    set(archive ${target}_archive)
  endif()
  set(srcs)
  set(hdrs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    string(FIND "${abs}" "${QUORIX_PROTO_COMPAT_ROOT}/" compat_pos)
    if(compat_pos EQUAL 0)
      file(RELATIVE_PATH rel ${QUORIX_PROTO_COMPAT_ROOT} ${abs})
    else()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${PROJECT_BINARY_DIR}/${stem}.pb.cc)
    set(h ${PROJECT_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc
      ARGS --cpp_out=${PROJECT_BINARY_DIR} -I${QUORIX_PROTO_COMPAT_ROOT}
           -I${PROJECT_SOURCE_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${cc})
    list(APPEND hdrs ${h})
  endforeach()
  add_library(${archive} STATIC ${srcs} ${hdrs})
  # Generated headers are system headers: warnings about what protoc writes
  # (an alias of a deprecated enum value, say) are not ours to fix.
  target_include_directories(${archive} SYSTEM PUBLIC ${PROJECT_BINARY_DIR})
  target_link_libraries(${archive} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  target_compile_options(${archive} PRIVATE -Wno-unused-parameter)
  # protoc's output is compiled without sanitizers (and, in the fuzz tree,
  # without coverage), as the protobuf library it calls is: the checks would
  # find faults only in protoc's output and made generated files a large
  # share of the sanitized tree's build. Our code that uses the messages
  # keeps every check. One uninstrumented copy then serves every program of
  # the tree, sanitized, "nosan" and ThreadSanitizer alike: the variants link
  # the original, not a copy (property QUORIX_VARIANT_UNINSTRUMENTED, see
  # quorix_variant_test).
  if(QUORIX_SANITIZE OR QUORIX_BUILD_FUZZERS)
    target_compile_options(${archive} PRIVATE -fno-sanitize=all)
  endif()
  # In the sanitized tree at -O1, as the test sources: the generated code's
  # speed matters little to the tests, and it compiles in about four fifths
  # of the time it takes at -O2.
  if(QUORIX_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${archive} PRIVATE -O1)
  endif()
  set_property(TARGET ${archive} PROPERTY QUORIX_VARIANT_UNINSTRUMENTED TRUE)
  # protoc gives every generated file the same file-local tables ("schemas",
  # "file_default_instances"): one translation unit per file.
  set_property(TARGET ${archive} PROPERTY UNITY_BUILD OFF)
  if(ARG_WHOLE_ARCHIVE)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
  endif()
endfunction()

# What every program of ours links.
#
# QUORIX_PROGRAM_LIBRARIES is the one list of what each program of the
# project carries whatever its own code names: the process runtime
# (QUORIX_RUNTIME_LIBRARIES), and whatever else every executable must hold
# (hooks, start-up entries). quorix_program(<target>) links it into
# <target>; every add_executable of ours (the evaluator, the client, the
# drivers that tests run as child processes, the benchmarks) calls it beside
# its own target_link_libraries, and quorix_test, quorix_e2e_test and
# quorix_fuzzer call it for theirs. Something every program needs is added
# here, once. A program that must run without part of it (the hooks, say)
# calls neither and says so with the target property QUORIX_NOT_A_PROGRAM
# (see quorix_write_program_list).
#
# The process runtime is every library whose flags, module initialisers or
# exported variables belong to the process: their help in --helpfull, their
# start-up work, their variables. Tests and fuzzers link the libraries they
# exercise and take the list without the runtime
# (quorix_program(<target> WITHOUT_RUNTIME)) unless they ask for it
# (quorix_test RUNTIME): the whole runtime adds about 50 MB and 2 s of link
# to a small test of a sanitized tree, gigabytes over all the tests. Entries
# of QUORIX_PROGRAM_LIBRARIES outside the runtime reach them all the same.
#
# The libraries register themselves from static initialisers, so each is
# linked whole or is an object library (whose objects CMake links only into
# targets that name it directly, hence a list and not an interface target).
# Variant programs (quorix_variant_executable, quorix_variant_test) link
# variant copies of the libraries they name and of the list less the
# runtime: a copy of the whole runtime per variant would compile it all once
# more.
set(QUORIX_RUNTIME_LIBRARIES
  base                       # start-up, legacy flags, logging (base/)
  util_task                  # status values and their flags
  util_freelist              # the free-list flags
  util_priority              # use_io_priority
  webutil_url                # the URL and host-name flags, "cloud_domain_helper"
  file                       # the file layer, its flags and modules "file", "localfile"
  vantrix                    # the metrics library, its flags and "vantrix_metricset"
  tracing_global_process_id  # the exported "global-process-id"
  util_os_core_image_info    # the loaded-object list and the stack-trace links of crash reports
)
set(QUORIX_PROGRAM_LIBRARIES
  ${QUORIX_RUNTIME_LIBRARIES}
  base_synch                 # every program blocks through the runtime's hooks (base/synch_hooks.h)
  base_preinit               # the .preinit_array entries, honoured only in executables (base/preinit.cc)
)
# quorix_program_libraries(<out> [WITHOUT_RUNTIME]): the list, or the list
# less the runtime, into the variable <out>.
function(quorix_program_libraries out)
  cmake_parse_arguments(ARG "WITHOUT_RUNTIME" "" "" ${ARGN})
  set(libraries ${QUORIX_PROGRAM_LIBRARIES})
  if(ARG_WITHOUT_RUNTIME)
    list(REMOVE_ITEM libraries ${QUORIX_RUNTIME_LIBRARIES})
  endif()
  set(${out} ${libraries} PARENT_SCOPE)
endfunction()
function(quorix_program target)
  quorix_program_libraries(libraries ${ARGN})
  if(libraries)
    target_link_libraries(${target} PRIVATE ${libraries})
  endif()
  # A program's own sources are one or two files: batching (QUORIX_UNITY_BUILD)
  # gains nothing there.
  set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
endfunction()

# quorix_program_allocator(<target>)
# Runs the program <target> on gperftools' minimal allocator where the tree
# allows it (QUORIX_USE_TCMALLOC, on by default in trees without
# sanitizers): its hooks are what the heap leak checker records allocations
# with. Called for the programs users run (the evaluator, the client); the
# other programs keep the C library's allocator (several benchmarks and
# drivers replace or count malloc themselves).
function(quorix_program_allocator target)
  if(QUORIX_USE_TCMALLOC)
    target_link_libraries(${target} PRIVATE ${QUORIX_TCMALLOC_LIBRARY})
  endif()
endfunction()

# The order CTest starts tests in. A clean tree has no timings of earlier
# runs, so CTest would start tests in the order they were added, and a long
# test added late (a stress entry bounded by a wall-clock guard, a suite that
# starts dozens of child processes) would run alone at the end while the
# other cores idle. Tests of this table start first, the longest first: the
# figure is the test's time in seconds under `ctest -j2` on two cores of a
# busy machine (only the order matters; refresh it from a run's output when
# it drifts). A test not in the table but labelled "stress" or "valgrind"
# gets QUORIX_TEST_COST_LABELLED, ahead of the short ones. A directory's
# tests are given their COST at the end of its CMakeLists.txt (a test's
# properties can be set only from its own directory), so tests added there
# with add_test are covered as well.
set(QUORIX_TEST_COSTS
  frontend_crash_waits_e2e_test              150
  base_core_dump_nosan_test                   75
  file_localfile_process_test                 43
  machine_locality_hostname_exit_stress_test  42
  frontend_flags_e2e_test                     39
  frontend_evaluator_e2e_test                 36
  thread_dump_test                            35
  frontend_out_of_memory_e2e_test             80
  frontend_allocation_failure_nosan_test      55
  frontend_allocation_failure_test            20
  base_log_files_test                         30
  thread_fiber_swg_domain_tsan_test           30
  frontend_protocol_robustness_e2e_test       35
  client_framing_e2e_test                     41
  client_full_streams_e2e_test                40
  thread_fiber_stress_umcg_test               23
  base_percpu_valgrind_test                   22
  thread_fiber_thread_pool_tsan_test          21
  kalvorn_rcu_stress_test                     21
  kalvorn_rcu_stress_lockword_test            20
  file_localfile_fs_process_test              19
  frontend_json_number_writer_test            18
  thread_fiber_umcg_test                      17
  thread_stress_tsan_test                     18
  base_resource_test                          18
  zaltletinfo_process_test                    16
  machine_locality_hostname_test              16
  base_raw_logging_test                       14
  base_heap_checker_nosan_test                14
  client_example_e2e_test                     25
  frontend_log_escape_e2e_test                12
  frontend_startup_e2e_test                   13
  file_base_test                              13
  thread_fiber_thread_pool_test               13
  file_localfile_fs_test                      13
  vantrix_root_test                           12
  base_crash_report_nosan_test                12
  file_api_test                               12
  cloud_storage_client_test                   11
  frontend_file_layer_e2e_test                25
  thread_stress_test                          10
  base_heap_profile_table_nosan_test          10
  base_heap_profile_table_test                10
  util_symbolize_tools_test                   10
  engine_out_of_memory_test                   10
)
set(QUORIX_TEST_COST_LABELLED 10)

# Gives the tests of the calling directory their COST once that directory's
# CMakeLists.txt has been read (quorix_test and quorix_variant_test call it).
function(_quorix_schedule_test_costs)
  get_property(scheduled DIRECTORY PROPERTY QUORIX_TEST_COSTS_SCHEDULED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY QUORIX_TEST_COSTS_SCHEDULED TRUE)
    cmake_language(DEFER CALL _quorix_apply_test_costs)
  endif()
endfunction()

function(_quorix_apply_test_costs)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    # A shard of a program (quorix_variant_test SHARDS) has its program's
    # figure, which is then each shard's own.
    string(REGEX REPLACE "_shard[0-9]+$" "" program ${test})
    list(FIND QUORIX_TEST_COSTS ${program} index)
    if(index GREATER_EQUAL 0)
      math(EXPR index "${index} + 1")
      list(GET QUORIX_TEST_COSTS ${index} cost)
      set_tests_properties(${test} PROPERTIES COST ${cost})
    else()
      get_test_property(${test} LABELS labels)
      if(labels AND ("stress" IN_LIST labels OR "valgrind" IN_LIST labels))
        set_tests_properties(${test} PROPERTIES COST ${QUORIX_TEST_COST_LABELLED})
      endif()
    endif()
  endforeach()
endfunction()

# _quorix_test_compile_options(<target>): how a test's own sources compile,
# as against the libraries under test.
function(_quorix_test_compile_options compiled)
  # The test's own sources at -O1: they are mostly assertion macros, whose
  # optimisation at -O2 costs a third more compile time and gains the run little.
  # The libraries under test keep the build type's optimisation.
  # Choice: in a sanitized tree (the tree CI builds on two cores) at -O0,
  # which compiles them in about three quarters of the time again; the
  # Release tree keeps -O1, so that every test also runs optimised. The
  # variant programs (quorix_variant_test) keep -O1: their ThreadSanitizer
  # runs and the sweeps without sanitizers run much of their own code.
  if(QUORIX_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${compiled} PRIVATE -O0)
  elseif(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${compiled} PRIVATE -O1)
  endif()
  # Line tables only for them (-g1), as for the whole tree in RelWithDebInfo:
  # a failure's stack trace keeps its files and lines, and the compile saves
  # about a fifth more. In a Debug tree the libraries keep full information.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    target_compile_options(${compiled} PRIVATE -g1)
  endif()
  # In a sanitized tree the test's own sources are checked by AddressSanitizer
  # but not by UndefinedBehaviorSanitizer: its checks cost about a third of
  # such a source's compile time (some 250 of them in the tree) and would
  # find faults only in the assertions. The libraries under test keep it.
  if(QUORIX_SANITIZE)
    target_compile_options(${compiled} PRIVATE -fno-sanitize=undefined,float-cast-overflow)
  endif()
  # Every test source with the threads' macro (_REENTRANT), which some of
  # their libraries' flags bring and others not: one precompiled header then
  # serves them all (see quorix_test_precompiled_headers).
  target_compile_options(${compiled} PRIVATE -pthread)
endfunction()

# quorix_test_precompiled_headers(): the target quorix_test_pch, whose
# precompiled header the sources of every quorix_test reuse: the standard,
# abseil, GoogleTest and GoogleMock headers that most of them include, which
# were most of the time a test source took to compile. Called once, at the
# top, before the first test. A source compiled with other flags (a program
# of its own, compiled as position-independent executable code) does not
# match the header and the compiler parses the headers as text, as before.
# Only in trees that build tests, never in the fuzz tree.
function(quorix_test_precompiled_headers)
  if(NOT QUORIX_BUILD_TESTS OR QUORIX_BUILD_FUZZERS)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/quorix_test_pch.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The precompiled header's own translation unit.\n")
  endif()
  add_library(quorix_test_pch OBJECT ${source})
  set_property(TARGET quorix_test_pch PROPERTY UNITY_BUILD OFF)
  target_link_libraries(quorix_test_pch PUBLIC GTest::gmock absl::flags absl::status
    absl::statusor absl::strings absl::str_format absl::synchronization absl::time
    Threads::Threads)
  _quorix_test_compile_options(quorix_test_pch)
  target_precompile_headers(quorix_test_pch PRIVATE
    <errno.h> <fcntl.h> <signal.h> <sys/stat.h> <sys/types.h> <sys/wait.h> <unistd.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <fstream>
    <functional> <map> <memory> <optional> <set> <sstream> <string> <thread> <utility>
    <vector>
    <absl/flags/flag.h> <absl/status/status.h> <absl/status/statusor.h>
    <absl/strings/match.h> <absl/strings/numbers.h> <absl/strings/str_cat.h>
    <absl/strings/str_format.h> <absl/strings/str_join.h> <absl/strings/str_split.h>
    <absl/strings/string_view.h> <absl/synchronization/mutex.h> <absl/time/clock.h>
    <absl/time/time.h> <gmock/gmock.h> <gtest/gtest.h>)
endfunction()

# Test programs.
#
# A test source is compiled once, and the test sources of one directory are
# linked into few programs: a program's link (a sanitized test program links
# most of the tree) costs more than compiling a small test source, and
# about 160 programs, one per test, were a large share of a clean build.
#
# quorix_test(<name> SRCS a_test.cc ... DEPS lib ... [INIT_QUORIX] [RUNTIME]
#             [OWN_PROGRAM] [LABELS label ...])
# The cases of SRCS as the CTest entry <name>, with a scratch directory of
# its own as TEST_TMPDIR, so nothing lands in /tmp. The target <name> is an
# object library of SRCS (per-test settings such as
# target_compile_definitions and quorix_test_program go to it), linked with
# the other tests of its directory into the directory's shared program
# <dir>_tests (dir: the directory under the source root, '/' as '_'); the
# entry runs that program with --quorix_test_sources=<its SRCS>, so that it
# runs its own cases only (base/test_sources.h, with --gtest_filter
# intersected). CTest still runs entries side by side, each in a process of
# its own, and names, labels and COST stay per entry. The shared program
# links the DEPS of every test in it: a case must not rely on something
# being absent from its program (write it OWN_PROGRAM then).
# Programs differ where what the process is must match:
#   INIT_QUORIX: main() (base/init_quorix_test_main.cc) runs InitQuorix
#     before the tests, as code that calls CheckNotDuringInit (the file
#     layer) requires; the program's flags are then the flags of the
#     process. Shared program <dir>_init_quorix_tests.
#   RUNTIME: the program links the whole of QUORIX_PROGRAM_LIBRARIES, the
#     process runtime included (see above); otherwise the list without the
#     runtime. Shared program <dir>_runtime_tests (or
#     <dir>_init_quorix_runtime_tests).
#   OWN_PROGRAM: the test is a program of its own, named <name>, as tests
#     that need a process of their own are: a source with its own main(),
#     a program that runs itself as a child by its path, a stress program
#     (label "stress"), one whose cases check what the program links, or
#     one that must not carry what other tests link (a fake kernel, a
#     start-up hook).
# Tests labelled "stress" get their own program whatever they ask.
# quorix_test_command(<test> <out>) gives the command that runs a test's
# cases (program and arguments), as quorix_test_run uses it.
function(quorix_test name)
  if(NOT QUORIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "INIT_QUORIX;RUNTIME;OWN_PROGRAM" "" "SRCS;DEPS;LABELS" ${ARGN})
  if("stress" IN_LIST ARG_LABELS)
    set(ARG_OWN_PROGRAM TRUE)
  endif()
  if(ARG_INIT_QUORIX)
    set(main base_init_quorix_test_main)
  else()
    set(main base_test_main)
  endif()
  if(ARG_OWN_PROGRAM)
    add_executable(${name} ${ARG_SRCS})
    set(compiled ${name})
    set(program ${name})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${main} GTest::gmock)
    set(arguments)
  else()
    add_library(${name} OBJECT ${ARG_SRCS})
    set_property(TARGET ${name} PROPERTY UNITY_BUILD OFF)
    set(compiled ${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gmock)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" program "${dir}")
    if(ARG_INIT_QUORIX)
      string(APPEND program _init_quorix)
    endif()
    if(ARG_RUNTIME)
      string(APPEND program _runtime)
    endif()
    string(APPEND program _tests)
    if(NOT TARGET ${program})
      add_executable(${program} ${PROJECT_SOURCE_DIR}/base/test_program.cc)
      target_link_libraries(${program} PRIVATE ${main} GTest::gmock)
      if(ARG_RUNTIME)
        quorix_program(${program})
      else()
        quorix_program(${program} WITHOUT_RUNTIME)
      endif()
    endif()
    # DEPS to the program as well: the objects of an object library among
    # them (a start-up hook, say) are linked only into targets that name it.
    target_link_libraries(${program} PRIVATE ${name} ${ARG_DEPS})
    set(sources)
    foreach(src ${ARG_SRCS})
      get_filename_component(abs ${src} ABSOLUTE)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      list(APPEND sources ${rel})
    endforeach()
    list(JOIN sources "," sources)
    set(arguments --quorix_test_sources=${sources})
  endif()
  _quorix_test_compile_options(${compiled})
  # The headers most test sources include, parsed once (see
  # quorix_test_precompiled_headers above).
  if(TARGET quorix_test_pch)
    target_precompile_headers(${compiled} REUSE_FROM quorix_test_pch)
    # The header is compiled as position-independent library code (-fPIC);
    # a program of its own compiles its sources so too instead of as
    # position-independent executable code, or the compiler would not use it.
    if(ARG_OWN_PROGRAM)
      target_compile_options(${compiled} PRIVATE -fPIC)
    endif()
  endif()
  if(ARG_OWN_PROGRAM)
    if(ARG_RUNTIME)
      quorix_program(${name})
    else()
      quorix_program(${name} WITHOUT_RUNTIME)
    endif()
  endif()
  set_property(GLOBAL PROPERTY QUORIX_TEST_PROGRAM_${name} ${program})
  set_property(GLOBAL PROPERTY QUORIX_TEST_ARGUMENTS_${name} "${arguments}")
  add_test(NAME ${name} COMMAND ${program} ${arguments})
  set(tmpdir ${PROJECT_BINARY_DIR}/test_tmp/${name})
  file(MAKE_DIRECTORY ${tmpdir})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "TEST_SRCDIR=${PROJECT_SOURCE_DIR};TEST_BINDIR=${PROJECT_BINARY_DIR};TEST_TMPDIR=${tmpdir}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  _quorix_schedule_test_costs()
endfunction()

# quorix_test_command(<test> <out>): the command that runs the cases of the
# test <test> (a quorix_test or quorix_variant_test) as a list, the
# program's path first, into <out>.
function(quorix_test_command test out)
  get_property(program GLOBAL PROPERTY QUORIX_TEST_PROGRAM_${test})
  if(NOT program)
    set(program ${test})
  endif()
  get_property(arguments GLOBAL PROPERTY QUORIX_TEST_ARGUMENTS_${test})
  set(${out} $<TARGET_FILE:${program}> ${arguments} PARENT_SCOPE)
endfunction()

# quorix_test_run(<run> TEST <test> [PREFIX command ...] [ARGS arg ...]
#                 [ENVIRONMENT VAR=value ...] [PROGRAMS <macro> <program> ...]
#                 [LABELS label ...])
# One more CTest run of the cases of <test> (a quorix_test or
# quorix_variant_test) in another setting: behind PREFIX (pinned to
# CPUs with `taskset -c 0`, say), with extra arguments (a --gtest_filter
# narrows the test's cases), or with extra environment (the other mode of a
# library, say). It has the test's environment less what ENVIRONMENT
# replaces, and a scratch directory of its own. No run is added where the
# test is not built (tests off, the fuzz tree).
# PROGRAMS: pairs of a macro of quorix_test_program and another program;
# the run gives that program's path as the environment variable <macro>,
# which the test's sources read through base_testing::ProgramPath
# (base/child_process_test_util.h). So a test that watches a child from
# outside runs its cases once more against a child built another way (one
# without sanitizers, say), without compiling its sources again.
function(quorix_test_run run)
  cmake_parse_arguments(ARG "" "TEST" "PREFIX;ARGS;ENVIRONMENT;PROGRAMS;LABELS" ${ARGN})
  if(NOT TARGET ${ARG_TEST})
    return()
  endif()
  get_test_property(${ARG_TEST} ENVIRONMENT environment)
  if(NOT environment)
    set(environment)
  endif()
  set(tmpdir ${PROJECT_BINARY_DIR}/test_tmp/${run})
  file(MAKE_DIRECTORY ${tmpdir})
  list(APPEND environment "TEST_TMPDIR=${tmpdir}" ${ARG_ENVIRONMENT})
  while(ARG_PROGRAMS)
    list(POP_FRONT ARG_PROGRAMS macro program)
    if(NOT program)
      message(FATAL_ERROR "${run}: PROGRAMS takes pairs of a macro and a program")
    endif()
    add_dependencies(${ARG_TEST} ${program})
    list(APPEND environment "${macro}=$<TARGET_FILE:${program}>")
  endwhile()
  quorix_test_command(${ARG_TEST} command)
  add_test(NAME ${run} COMMAND ${ARG_PREFIX} ${command} ${ARG_ARGS})
  set_tests_properties(${run} PROPERTIES TIMEOUT 600 ENVIRONMENT "${environment}")
  if(ARG_LABELS)
    set_tests_properties(${run} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  _quorix_schedule_test_costs()
endfunction()

# quorix_test_program(<test> <program> <macro>)
# The test program <test> runs <program> as a child process: <program> is
# built before it, and its path is the macro <macro> of <test>'s sources.
# Nothing is done where <test> is not built (tests off, the fuzz tree).
function(quorix_test_program test program macro)
  if(TARGET ${test})
    add_dependencies(${test} ${program})
    target_compile_definitions(${test} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
  endif()
endfunction()

# quorix_e2e_test(<name> SRCS a_e2e_test.cc ... DEPS lib ...)
# A quorix_test that drives the real evaluator process: it is built before
# the test and its path is the macro QUORIX_EVALUATOR_PATH.
function(quorix_e2e_test name)
  quorix_test(${name} ${ARGN})
  if(TARGET ${name})
    # The shared fixture and helpers (frontend/e2e_test_*.h) read files and
    # make scratch directories with base's test helpers.
    target_link_libraries(${name} PRIVATE base_test_util)
  endif()
  quorix_test_program(${name} placement_evaluator QUORIX_EVALUATOR_PATH)
endfunction()

# quorix_fuzzer(<name> SRCS a_fuzzer.cc ... DEPS lib ... [ARGS arg ...])
# A libFuzzer binary, built with QUORIX_BUILD_FUZZERS (clang only) and part
# of the `fuzzers` target. A five-second run of it is the CTest test
# <name without "_fuzzer">_fuzz; ARGS are passed to every run (a dictionary,
# say). Run it longer by hand: `<name> -max_total_time=600 -jobs=1`.
function(quorix_fuzzer name)
  if(NOT QUORIX_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;ARGS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  quorix_program(${name} WITHOUT_RUNTIME)
  set_property(GLOBAL APPEND PROPERTY QUORIX_FUZZERS ${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  string(REGEX REPLACE "_fuzzer$" "" stem ${name})
  add_test(NAME ${stem}_fuzz COMMAND ${name} -max_total_time=5 ${ARG_ARGS})
  set_tests_properties(${stem}_fuzz PROPERTIES TIMEOUT 120
    ENVIRONMENT "TEST_SRCDIR=${PROJECT_SOURCE_DIR};TEST_BINDIR=${PROJECT_BINARY_DIR}")
endfunction()

# quorix_write_program_list(<file>)
# Writes, at the end of the configure step, the path of every program this
# tree builds, one a line: in the fuzz tree the fuzzers, elsewhere every
# executable of the project. A program may leave itself out with the target
# property QUORIX_NOT_A_PROGRAM (a test that must run without something every
# program links).
function(quorix_write_program_list file)
  # A deferred call's arguments are evaluated when it runs: pass the path as
  # text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _quorix_write_program_list [[${file}]])")
endfunction()

function(_quorix_executables_under dir out)
  set(result)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} QUORIX_NOT_A_PROGRAM)
    # A program built only on request (EXCLUDE_FROM_ALL) is not built by
    # the tree.
    get_target_property(on_request ${target} EXCLUDE_FROM_ALL)
    if(type STREQUAL "EXECUTABLE" AND NOT excluded AND NOT on_request)
      list(APPEND result ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _quorix_executables_under(${subdir} below)
    list(APPEND result ${below})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_quorix_write_program_list file)
  if(QUORIX_BUILD_FUZZERS)
    get_property(programs GLOBAL PROPERTY QUORIX_FUZZERS)
  else()
    _quorix_executables_under(${PROJECT_SOURCE_DIR} programs)
  endif()
  set(content)
  foreach(program ${programs})
    string(APPEND content "$<TARGET_FILE:${program}>\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()

# quorix_build_info(<target>)
# Stamps the program <target> with its build record (base/build_info.h):
# generates <target>_build_stamp.cc in the build directory at every build
# with cmake/build_stamp.cmake and links it into <target>. The build target
# label is "//<directory under the source root>:<target>". The file is
# rewritten only when a stamped item changes, and Ninja's restat keeps an
# unchanged one from recompiling or relinking anything.
function(quorix_build_info target)
  file(RELATIVE_PATH package ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH binary_dir ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  if(binary_dir)
    set(binary_path ${binary_dir}/${output_name})
  else()
    set(binary_path ${output_name})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_stamp.cc)
  add_custom_target(${target}_build_stamp
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DTARGET_LABEL=//${package}:${target}
      -DBINARY_PATH=${binary_path} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      "-DTOOL=CMake ${CMAKE_VERSION} (${CMAKE_GENERATOR})"
      "-DTOOLCHAIN=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER_TARGET}${CMAKE_LIBRARY_ARCHITECTURE})"
      -P ${PROJECT_SOURCE_DIR}/cmake/build_stamp.cmake
    BYPRODUCTS ${out}
    COMMENT "Build stamp of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} ${target}_build_stamp)
endfunction()

# Sanitizer variants of test programs, built in the same tree.
#
# quorix_variant_test(<name> VARIANT <tsan|nosan> SRCS a_test.cc ...
#                     DEPS lib ... [INIT_QUORIX] [ARGS arg ...]
#                     [ENVIRONMENT "NAME=value" ...] [LABELS label ...]
#                     [VALGRIND])
# quorix_variant_executable(<name> VARIANT <tsan|nosan> SRCS ... DEPS ...)
#
# A test program (registered with CTest, labelled with its variant) or a
# plain program built with other sanitizers than the tree's: "tsan" with
# ThreadSanitizer alone, "nosan" with none. A variant test compiles its
# sources once more, for its variant: only where the test's own code must
# be built so (ThreadSanitizer must see the test's threads and atomics to
# order what they hand the code under test; a "nosan" test whose process
# itself runs the code on the allocator's hooks, without the sanitizers'
# interceptors, or under valgrind). A test that watches a child process
# from outside reruns its cases against a child built without sanitizers
# with quorix_test_run(... PROGRAMS ...) instead, from the sanitized
# tree's program. Variant tests keep a program each. Every library of this project in
# DEPS, and every library of this project those link, is replaced by its
# variant copy <lib>__<variant>: one copy per library and variant in the
# tree, compiled once and shared by every program of that variant. Outside
# libraries (absl, GoogleTest, pkg-config imports) are linked as they are.
# In a tree built without sanitizers, "nosan" programs link the ordinary
# libraries. In the fuzz tree, variant programs are ordinary programs of
# that tree, and variant tests are not built.
#
# The copies take each library's sources, include directories, definitions,
# options (less the tree's sanitizer flags) and per-source options; they are
# made at the end of the configure step, when every directory's targets
# exist, so a program may name libraries of directories configured after its
# own. Outside libraries they link must be visible there too: find packages
# in the top-level CMakeLists.txt, not in a subdirectory.
#
# ThreadSanitizer programs run with halt_on_error and exit code 66, and the
# suppressions of cmake/tsan.supp (reports inside uninstrumented system
# libraries such as Debian's absl only). They link cmake/tsan_absl_sync.cc,
# which shows ThreadSanitizer the ordering that absl::Mutex and
# absl::CondVar give, their conditions' evaluation included (Debian's absl
# is built without it), shows it a cooperative spin lock's wait handing the
# waiting task's slot on, and turns absl's deadlock detection off (its
# storage is guarded by a lock TSan cannot see). Every variant
# links the schema libraries of quorix_proto_library (property
# QUORIX_VARIANT_UNINSTRUMENTED) as they are, the way it links the protobuf
# library: they are compiled without instrumentation in every tree, so one
# copy serves all (generated message code is where the sanitizers would
# cost the most to compile and find the least).
#
# VALGRIND (nosan only): the test runs under valgrind's memcheck, which
# cannot run sanitized programs, and fails on any error it reports or on a
# definite leak; it is labelled "valgrind" as well
# (`ctest -L valgrind`).
set(QUORIX_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/tsan.supp)
set(QUORIX_TSAN_ABSL_SYNC ${CMAKE_CURRENT_LIST_DIR}/tsan_absl_sync.cc)

function(_quorix_variant_flags variant out_compile out_link)
  set(compile)
  set(link)
  if(variant STREQUAL "tsan")
    set(compile -fsanitize=thread)
    set(link -fsanitize=thread)
  elseif(NOT variant STREQUAL "nosan")
    message(FATAL_ERROR "unknown sanitizer variant '${variant}' (tsan or nosan)")
  endif()
  set(${out_compile} ${compile} PARENT_SCOPE)
  set(${out_link} ${link} PARENT_SCOPE)
endfunction()

# Drops the tree's sanitizer flags from a list of options; frame pointers
# stay, as in every build (see the top-level CMakeLists.txt).
function(_quorix_strip_sanitizers list_var)
  set(kept)
  foreach(option ${${list_var}})
    if(NOT option MATCHES "^-f(no-)?sanitize")
      list(APPEND kept "${option}")
    endif()
  endforeach()
  set(${list_var} ${kept} PARENT_SCOPE)
endfunction()

# Whether programs of `variant` link copies at all in this tree.
function(_quorix_variant_needs_copies variant out)
  if(QUORIX_BUILD_FUZZERS OR (variant STREQUAL "nosan" AND NOT QUORIX_SANITIZE))
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The name a link item takes in a program of `variant`: <item>__<variant>
# for libraries of this project, the item itself for anything else. Records
# the copy to make.
function(_quorix_variant_item item variant out)
  set(result "${item}")
  if(TARGET ${item})
    get_target_property(imported ${item} IMPORTED)
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(NOT imported AND NOT aliased)
      # A library compiled without instrumentation in every tree is linked
      # as it is by every variant.
      get_target_property(uninstrumented ${item} QUORIX_VARIANT_UNINSTRUMENTED)
      _quorix_variant_needs_copies(${variant} needs_copies)
      if(needs_copies AND NOT uninstrumented)
        set(result ${item}__${variant})
        set_property(GLOBAL APPEND PROPERTY QUORIX_VARIANT_REQUESTS "${item}|${variant}")
      endif()
    endif()
  elseif(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
    _quorix_variant_item("${CMAKE_MATCH_1}" ${variant} inner)
    set(result "$<LINK_ONLY:${inner}>")
  elseif(item MATCHES "^\\$<LINK_LIBRARY:([A-Z_]+),(.+)>$")
    set(feature "${CMAKE_MATCH_1}")
    _quorix_variant_item("${CMAKE_MATCH_2}" ${variant} inner)
    set(result "$<LINK_LIBRARY:${feature},${inner}>")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_quorix_variant_items list variant out)
  set(result)
  foreach(item ${list})
    _quorix_variant_item("${item}" ${variant} mapped)
    list(APPEND result "${mapped}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Makes <lib>__<variant> from <lib>, and the copies it links, in the
# top-level directory. Called at the end of the configure step.
function(_quorix_make_variant lib variant)
  set(copy ${lib}__${variant})
  if(TARGET ${copy})
    return()
  endif()
  get_target_property(type ${lib} TYPE)
  get_target_property(lib_dir ${lib} SOURCE_DIR)
  _quorix_variant_flags(${variant} variant_compile variant_link)
  if(type STREQUAL "INTERFACE_LIBRARY")
    add_library(${copy} INTERFACE)
  else()
    if(type STREQUAL "STATIC_LIBRARY")
      add_library(${copy} STATIC)
    elseif(type STREQUAL "OBJECT_LIBRARY")
      add_library(${copy} OBJECT)
    else()
      message(FATAL_ERROR "no sanitizer variant for ${lib} of type ${type}")
    endif()
    get_target_property(sources ${lib} SOURCES)
    set(absolute_sources)
    foreach(src ${sources})
      if(src MATCHES "^\\$<")
        continue()  # generator expressions (build stamps) stay with the original
      endif()
      if(NOT IS_ABSOLUTE "${src}")
        set(src ${lib_dir}/${src})
      endif()
      list(APPEND absolute_sources ${src})
      # Per-source settings (a file built without sanitizers or fortify
      # checks, say) belong to the directory that set them: copy them here.
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES
                       SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(value ${src} DIRECTORY ${lib_dir} ${property})
        if(value)
          set_source_files_properties(${src} DIRECTORY ${PROJECT_SOURCE_DIR}
            PROPERTIES ${property} "${value}")
        endif()
      endforeach()
    endforeach()
    target_sources(${copy} PRIVATE ${absolute_sources})
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_FEATURES
                     LINK_INTERFACE_MULTIPLICITY POSITION_INDEPENDENT_CODE UNITY_BUILD)
      get_target_property(value ${lib} ${property})
      if(NOT value STREQUAL "value-NOTFOUND")
        set_property(TARGET ${copy} PROPERTY ${property} "${value}")
      endif()
    endforeach()
    get_target_property(options ${lib} COMPILE_OPTIONS)
    if(NOT options)
      set(options)
    endif()
    _quorix_strip_sanitizers(options)
    set_property(TARGET ${copy} PROPERTY COMPILE_OPTIONS ${options} ${variant_compile})
    get_target_property(links ${lib} LINK_LIBRARIES)
    if(links)
      _quorix_variant_items("${links}" ${variant} mapped)
      set_property(TARGET ${copy} PROPERTY LINK_LIBRARIES "${mapped}")
    endif()
    # Generated sources (protoc's output) are made by rules of the original's
    # directory.
    add_dependencies(${copy} ${lib})
  endif()
  foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
                   INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS
                   INTERFACE_COMPILE_FEATURES INTERFACE_LINK_OPTIONS)
    get_target_property(value ${lib} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      if(property STREQUAL "INTERFACE_COMPILE_OPTIONS" OR property STREQUAL "INTERFACE_LINK_OPTIONS")
        _quorix_strip_sanitizers(value)
      endif()
      set_property(TARGET ${copy} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  get_target_property(interface_links ${lib} INTERFACE_LINK_LIBRARIES)
  if(interface_links)
    _quorix_variant_items("${interface_links}" ${variant} mapped)
    set_property(TARGET ${copy} PROPERTY INTERFACE_LINK_LIBRARIES "${mapped}")
  endif()
endfunction()

# Links every variant program to the copies of its libraries, then makes
# every requested copy, including those that copies request in turn.
function(_quorix_make_variants)
  get_property(programs GLOBAL PROPERTY QUORIX_VARIANT_PROGRAMS)
  foreach(program ${programs})
    get_property(variant GLOBAL PROPERTY QUORIX_VARIANT_OF_${program})
    get_property(deps GLOBAL PROPERTY QUORIX_VARIANT_DEPS_${program})
    _quorix_variant_items("${deps}" ${variant} mapped)
    target_link_libraries(${program} PRIVATE ${mapped})
  endforeach()
  set(done)
  while(TRUE)
    get_property(requests GLOBAL PROPERTY QUORIX_VARIANT_REQUESTS)
    list(REMOVE_DUPLICATES requests)
    set(pending)
    foreach(request ${requests})
      if(NOT request IN_LIST done)
        list(APPEND pending ${request})
      endif()
    endforeach()
    if(NOT pending)
      break()
    endif()
    foreach(request ${pending})
      string(REPLACE "|" ";" parts "${request}")
      list(GET parts 0 lib)
      list(GET parts 1 variant)
      _quorix_make_variant(${lib} ${variant})
      list(APPEND done ${request})
    endforeach()
  endwhile()
endfunction()

function(quorix_variant_executable name)
  cmake_parse_arguments(ARG "INIT_QUORIX;_TEST" "VARIANT" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  # Its own sources stay one translation unit each, as a program's do (see
  # quorix_program): test files of one program may share helper names.
  set_property(TARGET ${name} PROPERTY UNITY_BUILD OFF)
  _quorix_variant_flags(${ARG_VARIANT} variant_compile variant_link)
  _quorix_variant_needs_copies(${ARG_VARIANT} copies)
  if(copies)
    set(properties COMPILE_OPTIONS LINK_OPTIONS)
  else()
    set(properties)
  endif()
  foreach(property ${properties})
    get_target_property(options ${name} ${property})
    if(NOT options)
      set(options)
    endif()
    _quorix_strip_sanitizers(options)
    if(property STREQUAL "COMPILE_OPTIONS")
      set_property(TARGET ${name} PROPERTY ${property} ${options} ${variant_compile})
    else()
      set_property(TARGET ${name} PROPERTY ${property} ${options} ${variant_link})
    endif()
  endforeach()
  # What every program links, less the runtime (see quorix_program).
  quorix_program_libraries(program_libraries WITHOUT_RUNTIME)
  set(deps ${ARG_DEPS} ${program_libraries})
  # A test's main() is one of the tree's test mains (base/test_main.cc,
  # base/init_quorix_test_main.cc), as for quorix_test: the test programs'
  # limits (base/test_limits.h) hold in every variant.
  if(ARG_INIT_QUORIX)
    list(APPEND deps base_init_quorix_test_main)
  elseif(ARG__TEST)
    list(APPEND deps base_test_main)
  endif()
  if(copies AND ARG_VARIANT STREQUAL "tsan")
    # Compiled once, with the ThreadSanitizer programs' flags, and its
    # object linked into each of them (an object library: every object
    # reaches the program, as a source of its own would).
    if(NOT TARGET quorix_tsan_absl_sync)
      add_library(quorix_tsan_absl_sync OBJECT ${QUORIX_TSAN_ABSL_SYNC})
      set_property(TARGET quorix_tsan_absl_sync PROPERTY UNITY_BUILD OFF)
      get_target_property(options ${name} COMPILE_OPTIONS)
      set_property(TARGET quorix_tsan_absl_sync PROPERTY COMPILE_OPTIONS ${options})
      target_link_libraries(quorix_tsan_absl_sync PRIVATE absl::synchronization)
    endif()
    target_link_libraries(${name} PRIVATE quorix_tsan_absl_sync absl::synchronization
      ${CMAKE_DL_LIBS})
  endif()
  if(copies)
    # Libraries of directories configured later are not targets yet: the
    # program is linked at the end of the configure step.
    set_property(GLOBAL APPEND PROPERTY QUORIX_VARIANT_PROGRAMS ${name})
    set_property(GLOBAL PROPERTY QUORIX_VARIANT_OF_${name} ${ARG_VARIANT})
    set_property(GLOBAL PROPERTY QUORIX_VARIANT_DEPS_${name} "${deps}")
    get_property(scheduled GLOBAL PROPERTY QUORIX_VARIANTS_SCHEDULED)
    if(NOT scheduled)
      set_property(GLOBAL PROPERTY QUORIX_VARIANTS_SCHEDULED TRUE)
      cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _quorix_make_variants)
    endif()
  else()
    target_link_libraries(${name} PRIVATE ${deps})
  endif()
  if(ARG__TEST)
    target_link_libraries(${name} PRIVATE GTest::gmock)
  endif()
endfunction()

function(quorix_variant_test name)
  if(NOT QUORIX_BUILD_TESTS OR QUORIX_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "INIT_QUORIX;VALGRIND" "VARIANT;SHARDS" "SRCS;DEPS;ARGS;ENVIRONMENT;LABELS"
    ${ARGN})
  set(init)
  if(ARG_INIT_QUORIX)
    set(init INIT_QUORIX)
  endif()
  quorix_variant_executable(${name} VARIANT ${ARG_VARIANT} SRCS ${ARG_SRCS} DEPS ${ARG_DEPS}
    ${init} _TEST)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    target_compile_options(${name} PRIVATE -g1)
  endif()
  set(command ${name} ${ARG_ARGS})
  set(labels ${ARG_VARIANT} ${ARG_LABELS})
  if(ARG_VALGRIND)
    if(NOT ARG_VARIANT STREQUAL "nosan")
      message(FATAL_ERROR "${name}: VALGRIND needs VARIANT nosan")
    endif()
    find_program(QUORIX_VALGRIND valgrind)
    if(NOT QUORIX_VALGRIND)
      message(FATAL_ERROR "valgrind not found (scripts/install-deps.sh installs it)")
    endif()
    set(command ${QUORIX_VALGRIND} --tool=memcheck --quiet --error-exitcode=99
      --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
      $<TARGET_FILE:${name}> ${ARG_ARGS})
    list(APPEND labels valgrind)
  endif()
  # SHARDS n: the program's cases are split over n CTest entries,
  # <name>_shard0 .. <name>_shard<n-1> (GoogleTest's own sharding), each with
  # a scratch directory of its own, so that a long program runs on several
  # cores and each part has the whole timeout to itself.
  set(entries ${name})
  if(ARG_SHARDS)
    set(entries)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      list(APPEND entries ${name}_shard${shard})
    endforeach()
  endif()
  set(shard 0)
  foreach(entry ${entries})
    add_test(NAME ${entry} COMMAND ${command})
    set(tmpdir ${PROJECT_BINARY_DIR}/test_tmp/${entry})
    file(MAKE_DIRECTORY ${tmpdir})
    set(environment
      "TEST_SRCDIR=${PROJECT_SOURCE_DIR};TEST_BINDIR=${PROJECT_BINARY_DIR};TEST_TMPDIR=${tmpdir}")
    if(ARG_VARIANT STREQUAL "tsan")
      list(APPEND environment
        "TSAN_OPTIONS=halt_on_error=1:exitcode=66:suppressions=${QUORIX_TSAN_SUPPRESSIONS}")
    endif()
    list(APPEND environment ${ARG_ENVIRONMENT})
    if(ARG_SHARDS)
      list(APPEND environment GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${shard})
      math(EXPR shard "${shard} + 1")
    endif()
    set_tests_properties(${entry} PROPERTIES TIMEOUT 600 ENVIRONMENT "${environment}"
      LABELS "${labels}")
  endforeach()
  _quorix_schedule_test_costs()
endfunction()
