// Runs Futex::Swap a few times on this kernel, for tests that watch its
// system calls from outside (strace) and its log lines. Each swap wakes a
// word nobody waits on and waits on a word that does not hold the expected
// value, so it returns at once. Prints the mode and the results.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kalvorn/api/base/futex.h"

int main(int argc, char** argv) {
  const int swaps = argc > 1 ? atoi(argv[1]) : 3;
  std::atomic<int32_t> wait_word{0};
  std::atomic<int32_t> wake_word{0};
  for (int i = 0; i < swaps; ++i) {
    const long r = kalvorn::Futex::Swap(&wait_word, /*expected=*/-1, nullptr, &wake_word);
    printf("result %ld\n", r);
  }
  printf("mode %d\n", kalvorn::Futex::ModeForTesting());
  return 0;
}
