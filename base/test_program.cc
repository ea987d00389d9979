// The one source of a directory's shared test program (quorix_test in
// cmake/quorix.cmake): its cases come from the tests' object libraries and
// its main() from the test main it links.
