// A program that leaks on purpose, for the heap leak checker's tests. It is
// linked like the evaluator on the allocator's minimal library, runs
// start-up and then does what its mode says before it returns 0:
//
//   leaker [flags] [mode]
//
//   leak (default)  leaks 100 bytes from LeakOneHundredBytes and 10, 10 and
//                   5 bytes from LeakSmallObjects; keeps other objects
//                   reachable from global data and from each other
//   thread-live     a thread ("holder") allocates 777 bytes and keeps the
//                   only pointer to them on its stack, blocked, while the
//                   process exits
//   exit-from-worker  the main thread keeps the only pointer to 333 bytes
//                   on its stack while a worker thread calls exit(0)
//   kept            three objects made unreachable but kept on purpose: one
//                   ignored through an interior pointer, one pointed to from
//                   a registered root range, one allocated under a disabler
//   remove-unknown-root  unregisters a range that was never registered
//   underflow       destroys a disabler twice (the counter's underflow line)
//   log-and-leak    leaks 100 bytes, then writes "leaker: last log line"
//                   to the INFO log and returns
//   exit-from-worker-leak  as exit-from-worker, but the 333 bytes are lost
//   exit-holding [threads]  keeps the only pointer to 444 bytes on the main
//                   thread's stack while it calls exit(0) (with "threads",
//                   while a second thread lives)
//   template-leak   leaks 16 bytes from LeakThrough<Node>(int const&), a name
//                   with the characters that XML escapes
//   leak-on-input   prints "ready" on standard output, then, once a line
//                   comes on standard input, leaks as `leak` does (a test
//                   holds the writes of the report's files meanwhile)
//
// Objects kept deliberately reachable: g_chain (a list of three nodes),
// g_text (a heap string), g_numbers (a vector).
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/heap-checker.h"
#include "base/init_quorix.h"
#include "base/logging.h"

namespace {

struct Node {
  Node* next;
  char payload[40];
};

// Volatile, so that the stores of pointers that nothing reads are kept.
Node* volatile g_chain = nullptr;
std::string* volatile g_text = nullptr;
std::vector<int>* volatile g_numbers = nullptr;

// Writing through a volatile pointer keeps the compiler from dropping an
// allocation whose result is not used otherwise.
void* volatile g_sink = nullptr;

__attribute__((noinline)) void KeepReachableObjects() {
  for (int i = 0; i < 3; ++i) {
    Node* node = new Node;
    node->next = g_chain;
    g_chain = node;
  }
  g_text = new std::string(200, 'x');
  g_numbers = new std::vector<int>(64, 7);
}

__attribute__((noinline)) void LeakOneHundredBytes() {
  char* p = new char[100];
  memset(p, 1, 100);
  g_sink = p;
  g_sink = nullptr;
}

__attribute__((noinline)) void LeakSmallObjects() {
  for (size_t size : {10, 10, 5}) {
    void* p = malloc(size);
    memset(p, 2, size);
    g_sink = p;
  }
  g_sink = nullptr;
}

template <typename T>
__attribute__((noinline)) void LeakThrough(const int& size) {
  void* p = malloc(size);
  memset(p, 5, size);
  g_sink = p;
  g_sink = nullptr;
}

// Keeps the only pointer to 444 bytes in this frame and calls exit().
__attribute__((noinline)) void ExitHolding() {
  void* volatile held = malloc(444);
  memset(held, 6, 444);
  exit(0);
}

__attribute__((noinline)) void ClobberStack() {
  volatile char junk[16384];
  for (size_t i = 0; i < sizeof(junk); ++i) junk[i] = 0;
}

int g_pipe[2];
std::atomic<bool> g_holding{false};

__attribute__((noinline)) void* HoldOnStack(void*) {
  void* volatile held = malloc(777);
  memset(held, 3, 777);
  g_holding.store(true);
  char c;
  // Blocks until the process ends; `held` stays on this stack.
  while (read(g_pipe[0], &c, 1) != 0) {
  }
  free(held);
  return nullptr;
}

__attribute__((noinline)) void* ExitFromWorker(void*) {
  exit(0);
}

// 333 bytes whose only pointer is lost with this frame.
__attribute__((noinline)) void LoseBytes() {
  void* volatile lost = malloc(333);
  memset(lost, 4, 333);
  lost = nullptr;
}

__attribute__((noinline)) void ExitFromWorkerHolding(bool keep) {
  void* volatile held = nullptr;
  if (keep) {
    held = malloc(333);
    memset(held, 4, 333);
  } else {
    // Lost in a frame of its own, whose stack is then written over: no
    // stale copy of the pointer is left where the check scans (a scan
    // keeps whatever looks like a pointer).
    LoseBytes();
    ClobberStack();
  }
  pthread_t worker;
  pthread_create(&worker, nullptr, &ExitFromWorker, nullptr);
  pthread_join(worker, nullptr);
  g_sink = held;  // not reached
}

__attribute__((noinline)) void KeepOnPurpose() {
  // Ignored through a pointer into its middle.
  char* ignored = new char[64];
  quorix::DoIgnoreLeak(ignored + 20);
  g_sink = ignored;
  // Pointed to from a registered root range: an anonymous page is not
  // scanned unless registered.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) abort();
  static_cast<void**>(page)[0] = malloc(48);
  quorix::RegisterLivePointers(page, 64);
  // Allocated under a disabler.
  {
    quorix::LeakCheckDisabler disabler;
    g_sink = malloc(56);
  }
  g_sink = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  const std::string mode = argc > 1 ? argv[1] : "leak";
  KeepReachableObjects();
  if (mode == "leak") {
    LeakOneHundredBytes();
    LeakSmallObjects();
  } else if (mode == "thread-live") {
    if (pipe(g_pipe) != 0) abort();
    pthread_t holder;
    pthread_create(&holder, nullptr, &HoldOnStack, nullptr);
    pthread_setname_np(holder, "holder");
    while (!g_holding.load()) usleep(1000);
  } else if (mode == "exit-from-worker") {
    ExitFromWorkerHolding(true);
  } else if (mode == "exit-from-worker-leak") {
    ExitFromWorkerHolding(false);
  } else if (mode == "kept") {
    KeepOnPurpose();
  } else if (mode == "remove-unknown-root") {
    static char range[64];
    quorix::UnRegisterLivePointers(range, sizeof(range));
  } else if (mode == "underflow") {
    alignas(quorix::HeapLeakChecker::ThreadDisabler) char storage[sizeof(
        quorix::HeapLeakChecker::ThreadDisabler)];
    auto* disabler = new (storage) quorix::HeapLeakChecker::ThreadDisabler;
    disabler->~ThreadDisabler();
    disabler->~ThreadDisabler();
  } else if (mode == "exit-holding") {
    if (argc > 2) {  // with a second thread alive
      if (pipe(g_pipe) != 0) abort();
      pthread_t holder;
      pthread_create(&holder, nullptr, &HoldOnStack, nullptr);
      while (!g_holding.load()) usleep(1000);
    }
    ExitHolding();
  } else if (mode == "leak-on-input") {
    printf("ready\n");
    fflush(stdout);
    char line[64];
    if (fgets(line, sizeof(line), stdin) == nullptr) return 3;
    LeakOneHundredBytes();
    LeakSmallObjects();
  } else if (mode == "template-leak") {
    LeakThrough<Node>(16);
  } else if (mode == "log-and-leak") {
    LeakOneHundredBytes();
    LOG(INFO) << "leaker: last log line";
  } else {
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  ClobberStack();
  return 0;
}
