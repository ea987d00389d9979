// The limits every test program of the tree runs under, whatever the shell
// that started it allows.
//
// Core files: the test mains (base/test_main.cc,
// base/init_quorix_test_main.cc) lower the soft core-file limit to 0 before
// any test runs, as AddressSanitizer does in the sanitized tree. Otherwise,
// under a shell with `ulimit -c unlimited`, every death test's child and
// every child that crashes on purpose would leave a core of megabytes in the
// test's working directory, a directory of the build tree. The hard limit
// stays: a test whose child must write a core raises the child's soft limit
// again (base/child_process_test_util.h says how, and when it cannot).
//
// Thread safety: call from main() only, before any test runs.
#ifndef BASE_TEST_LIMITS_H_
#define BASE_TEST_LIMITS_H_

namespace base_testing {

// Sets the soft core-file limit to 0, keeping the hard limit. A failure is
// reported on standard error and the tests go on.
void LowerSoftCoreLimit();

}  // namespace base_testing

#endif  // BASE_TEST_LIMITS_H_
