# Helpers shared by every directory's CMakeLists.txt.

# quorix_proto_library(<target> PROTOS a.proto ... [DEPS target ...])
# Compiles the .proto files with protoc into a static library. Import paths
# are relative to the source root, so a.proto under engine/protobuf/ is
# imported as "engine/protobuf/a.proto" and its header is
# "engine/protobuf/a.pb.h".
function(quorix_proto_library target)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(hdrs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${PROJECT_BINARY_DIR}/${stem}.pb.cc)
    set(h ${PROJECT_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc
      ARGS --cpp_out=${PROJECT_BINARY_DIR} -I${PROJECT_SOURCE_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${cc})
    list(APPEND hdrs ${h})
  endforeach()
  add_library(${target} STATIC ${srcs} ${hdrs})
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  target_compile_options(${target} PRIVATE -Wno-unused-parameter)
endfunction()

# quorix_test(<name> SRCS a_test.cc ... DEPS lib ...)
# A GoogleTest binary registered with CTest; the tests of one binary run as
# one CTest entry so that CTest can run binaries in parallel.
function(quorix_test name)
  if(NOT QUORIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "TEST_SRCDIR=${PROJECT_SOURCE_DIR};TEST_BINDIR=${PROJECT_BINARY_DIR}")
endfunction()
