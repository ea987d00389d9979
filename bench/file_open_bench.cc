// The file layer's path look-up and open, each against its baseline in the
// same run:
//  - file::CleanPath + file::FindFactoryOrLocal of a local path, per call,
//    on 1 and 8 threads (the 8-thread time per call should stay within 2x
//    of the 1-thread time: look-ups share no written cache line);
//  - file::Open + File::Close of an existing local file against open(2) +
//    close(2) of the same file.
// The file lives in a new directory under $TMPDIR (or the working
// directory). Start-up runs first, so the local back end is registered.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "benchmark/benchmark.h"
#include "file/base/file.h"
#include "file/base/path.h"

namespace {

const std::string& BenchFile() {
  static const std::string* const path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir_template =
        std::string(tmp != nullptr && *tmp ? tmp : ".") + "/file_open_bench.XXXXXX";
    if (mkdtemp(dir_template.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    auto* p = new std::string(dir_template + "/data.bin");
    if (!file::SetContents(*p, std::string(4096, 'x'), file::Defaults()).ok()) {
      std::fprintf(stderr, "cannot write %s\n", p->c_str());
      std::exit(1);
    }
    return p;
  }();
  return *path;
}

// The look-up every path-level call makes, with the cleaning before it.
void BM_CleanPathFindFactoryOrLocal(benchmark::State& state) {
  const std::string path = "/tmp/quorix/./netlists//design_0042.pb.txt";
  FileFactory* factory = nullptr;
  for (auto _ : state) {
    const std::string cleaned = file::CleanPath(path);
    benchmark::DoNotOptimize(file::FindFactoryOrLocal(cleaned, &factory, file::Defaults()));
    benchmark::DoNotOptimize(factory);
  }
  if (factory == nullptr) state.SkipWithError("no local factory");
}
BENCHMARK(BM_CleanPathFindFactoryOrLocal)->Threads(1)->Threads(8)->UseRealTime();

// Baseline of the look-up: the cleaning alone.
void BM_CleanPathOnly(benchmark::State& state) {
  const std::string path = "/tmp/quorix/./netlists//design_0042.pb.txt";
  for (auto _ : state) benchmark::DoNotOptimize(file::CleanPath(path));
}
BENCHMARK(BM_CleanPathOnly)->Threads(1)->Threads(8)->UseRealTime();

void BM_FileOpenClose(benchmark::State& state) {
  const std::string& path = BenchFile();
  for (auto _ : state) {
    File* f = nullptr;
    if (!file::Open(path, "r", &f, file::Defaults()).ok()) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(f->Close(file::Defaults()));
  }
}
BENCHMARK(BM_FileOpenClose);

// Baseline: the system calls of an open for reading and its close.
void BM_SyscallOpenClose(benchmark::State& state) {
  const std::string& path = BenchFile();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(::close(fd));
  }
}
BENCHMARK(BM_SyscallOpenClose);

}  // namespace
