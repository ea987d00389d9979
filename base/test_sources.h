// Runs only the test cases of some of a test program's source files.
//
// The tests of one directory share one program (quorix_test in
// cmake/quorix.cmake); each CTest entry still runs the cases of its own
// sources only, by passing them to the program:
//
//   base_tests --quorix_test_sources=base/arena_test.cc,base/timer_test.cc
//
// The paths are relative to the source root. A case belongs to the source
// that defines it (testing::TestInfo::file()). The restriction is
// intersected with --gtest_filter (or GTEST_FILTER): an entry that runs a
// few of its cases (`ARGS --gtest_filter=Suite.*`) keeps doing so, and a
// death test's child, which the framework starts with the program's own
// arguments plus a filter that names the one case, runs that case.
//
// Thread safety: call from main() only, before any test runs.
#ifndef BASE_TEST_SOURCES_H_
#define BASE_TEST_SOURCES_H_

namespace base_testing {

// Call after testing::InitGoogleTest(&argc, argv) (which has taken its own
// flags out of argv): removes --quorix_test_sources=... from argv and, if it
// was there, narrows the framework's filter to the cases of those sources.
// Without the flag nothing changes: the program runs every case it has.
void RestrictTestsToSources(int* argc, char** argv);

}  // namespace base_testing

#endif  // BASE_TEST_SOURCES_H_
