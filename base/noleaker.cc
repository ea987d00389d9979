// A program that leaks nothing, for the heap leak checker's tests: it runs
// start-up, allocates and frees, keeps a few objects reachable from global
// data, and returns the number given as its argument (0 without one).
//
//   noleaker [flags] [exit code]
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/init_quorix.h"

namespace {

std::map<std::string, std::vector<int>>* g_table = nullptr;
std::unique_ptr<char[]> g_buffer;

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  g_table = new std::map<std::string, std::vector<int>>;
  for (int i = 0; i < 100; ++i) {
    (*g_table)["key" + std::to_string(i)].assign(i + 1, i);
  }
  g_buffer.reset(new char[4096]);
  for (int i = 0; i < 1000; ++i) {
    std::string temporary(i, 'y');
    void* p = malloc(i + 1);
    memcpy(p, temporary.data(), i);
    free(p);
  }
  return argc > 1 ? atoi(argv[1]) : 0;
}
