// The symbolizer and the decompression behind it, each against a baseline
// measured in the same run.
//
// - BM_BuildCachedSymbolMap: GetCachedSymbolMap's first call in a fresh
//   process with the evaluator's libraries (this binary links and keeps
//   them), measured in a forked child per iteration (manual time, ms).
// - BM_CompressedLookup/<level>: the process-wide map built at
//   --symbol_map_compression_level=<level> (1..3) and at 0, each in a
//   forked child, looking up the same 4,096 code addresses. Counters:
//   `lookup_ns` and `level0_lookup_ns` per lookup, `ratio` (level over
//   level 0; target at most 5 at level 3), `build_ms` and `level0_build_ms`
//   (GetCachedSymbolMap's first call), and the bits per symbol of each
//   column from the map's verbose log line (`name_bits`, `addr_bits`,
//   `size_bits`, against 64, 64 and 64) and `total_ratio` (the three
//   columns over the 24 bytes per entry they replace).
// - BM_LookupVersusAbslSymbolize: the same 4,096 code addresses (spread over
//   this program, the C and C++ libraries and protobuf) named by the map
//   (SymbolMap::Lookup, and LookupSymbolName with demangling) and by
//   absl::Symbolize, in alternating batches; counters: the rates and
//   `ratio` (map lookups over absl, target at least 100), `named_ratio`
//   (LookupSymbolName over absl).
// - BM_ZlibVersusInflate/chunk:0|65536: ZLib::Uncompress (chunk 0) or
//   UncompressChunkOrAll in 64 KiB chunks against a bare inflate loop fed
//   the same way, on the same 64 MiB of output, in alternating rounds;
//   counters: MB/s of each and `ratio` (target at least 0.95).
// - BM_ZstdSectionVersusZstd: reading a 64 MiB zstd-compressed ELF section
//   (ElfReader in its mapped mode: mapping, decompression into a fresh
//   buffer) against ZSTD_decompress of the same bytes into a fresh buffer;
//   `ratio` (target at least 0.95). `zstd_warm_MBps`: ZSTD_decompress into
//   memory already touched, the decompression without the new buffer's page
//   faults.
//
// Figures come from a Release tree (README).
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "base/proc_maps.h"
#include "bench/bench_util.h"
#include "benchmark/benchmark.h"
#include "engine/placement_cost.h"
#include "frontend/request_loop.h"
#include "util/symbolize/elf_reader.h"
#include "util/symbolize/symbolize.h"
#include "util/zlib/zlibwrapper.h"

namespace {

// ---------------------------------------------------------------------------
// The symbol map.

void BM_BuildCachedSymbolMap(benchmark::State& state) {
  if (IsCacheInitialized()) {
    state.SkipWithError("the map was built before; run this benchmark first");
    return;
  }
  for (auto _ : state) {
    int fds[2];
    CHECK_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    CHECK_GE(pid, 0);
    if (pid == 0) {
      const bench::Clock::time_point start = bench::Clock::now();
      benchmark::DoNotOptimize(GetCachedSymbolMap());
      const double seconds = bench::SecondsSince(start);
      (void)!write(fds[1], &seconds, sizeof(seconds));
      _exit(0);
    }
    close(fds[1]);
    double seconds = 0;
    CHECK_EQ(read(fds[0], &seconds, sizeof(seconds)), static_cast<ssize_t>(sizeof(seconds)));
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_BuildCachedSymbolMap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Addresses spread evenly over the executable mappings of this program and
// of a few libraries.
std::vector<uint64_t> CodeAddresses(size_t count) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ProcMapsIterator maps(0);
  uint64_t start, end;
  char* permissions;
  char* name;
  while (maps.Next(&start, &end, &permissions, nullptr, nullptr, &name)) {
    if (strncmp(permissions, "r-x", 3) != 0 || name[0] != '/') continue;
    const std::string file = name;
    if (file.find("symbolize_bench") != std::string::npos || file.find("/libc.so") != std::string::npos ||
        file.find("/libstdc++") != std::string::npos || file.find("/libprotobuf.so") != std::string::npos) {
      ranges.emplace_back(start, end);
    }
  }
  CHECK(!ranges.empty());
  std::mt19937_64 rng(7);
  std::vector<uint64_t> addresses;
  for (size_t i = 0; i < count; ++i) {
    const auto& [s, e] = ranges[i % ranges.size()];
    addresses.push_back(s + rng() % (e - s));
  }
  return addresses;
}

// What a child measured of the process-wide map at one level.
struct LevelFigures {
  double build_seconds = 0;   // GetCachedSymbolMap's first call
  double lookup_seconds = 0;  // per lookup
  uint64_t name_bytes = 0, addr_bytes = 0, size_bytes = 0, entry_bytes = 0;
};

// Builds the process-wide map at `level` in a forked child (the parent's
// stays unbuilt) and times lookups of `addresses` there.
LevelFigures MeasureLevel(int level, const std::vector<uint64_t>& addresses) {
  int fds[2];
  CHECK_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  CHECK_GE(pid, 0);
  if (pid == 0) {
    FLAGS_symbol_map_compression_level = level;
    absl::SetFlag(&FLAGS_v, 1);
    LevelFigures figures;
    SymbolMap* map;
    {
      base_logging::LogCapture capture;
      const bench::Clock::time_point start = bench::Clock::now();
      map = GetCachedSymbolMap();
      figures.build_seconds = bench::SecondsSince(start);
      for (const auto& entry : capture.entries()) {
        sscanf(entry.message.c_str(),
               "Symbol table compression finished. name_shrunk_array_ %lu, addr_shrunk_array_ "
               "%lu, size_shrunk_array_ %lu, total size %*u versus %lu",
               &figures.name_bytes, &figures.addr_bytes, &figures.size_bytes, &figures.entry_bytes);
      }
    }
    constexpr int kRounds = 20;
    int64_t found = 0;
    const bench::Clock::time_point start = bench::Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (uint64_t address : addresses) {
        const char* name = nullptr;
        found += map->Lookup(address, &name, nullptr, nullptr);
        benchmark::DoNotOptimize(name);
      }
    }
    figures.lookup_seconds = bench::SecondsSince(start) / (kRounds * addresses.size());
    benchmark::DoNotOptimize(found);
    (void)!write(fds[1], &figures, sizeof(figures));
    _exit(0);
  }
  close(fds[1]);
  LevelFigures figures;
  CHECK_EQ(read(fds[0], &figures, sizeof(figures)), static_cast<ssize_t>(sizeof(figures)));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return figures;
}

void BM_CompressedLookup(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const std::vector<uint64_t> addresses = CodeAddresses(4096);
  double seconds = 0, level0_seconds = 0, build_seconds = 0, level0_build_seconds = 0;
  LevelFigures figures;
  for (auto _ : state) {
    figures = MeasureLevel(level, addresses);
    seconds += figures.lookup_seconds;
    build_seconds += figures.build_seconds;
    const LevelFigures level0 = MeasureLevel(0, addresses);
    level0_seconds += level0.lookup_seconds;
    level0_build_seconds += level0.build_seconds;
  }
  const double entries = figures.entry_bytes / 24.0;
  state.counters["lookup_ns"] = seconds / state.iterations() * 1e9;
  state.counters["level0_lookup_ns"] = level0_seconds / state.iterations() * 1e9;
  state.counters["ratio"] = seconds / level0_seconds;
  state.counters["build_ms"] = build_seconds / state.iterations() * 1e3;
  state.counters["level0_build_ms"] = level0_build_seconds / state.iterations() * 1e3;
  state.counters["symbols"] = entries;
  state.counters["name_bits"] = figures.name_bytes * 8 / entries;
  state.counters["addr_bits"] = figures.addr_bytes * 8 / entries;
  state.counters["size_bits"] = figures.size_bytes * 8 / entries;
  state.counters["total_ratio"] =
      static_cast<double>(figures.name_bytes + figures.addr_bytes + figures.size_bytes) /
      figures.entry_bytes;
}
BENCHMARK(BM_CompressedLookup)->DenseRange(1, 3)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LookupVersusAbslSymbolize(benchmark::State& state) {
  SymbolMap* map = GetCachedSymbolMap();
  const std::vector<uint64_t> addresses = CodeAddresses(4096);
  char buffer[1024];
  double map_seconds = 0, named_seconds = 0, absl_seconds = 0;
  int64_t found = 0;
  for (auto _ : state) {
    bench::Clock::time_point start = bench::Clock::now();
    for (uint64_t address : addresses) {
      const char* name = nullptr;
      found += map->Lookup(address, &name, nullptr, nullptr);
      benchmark::DoNotOptimize(name);
    }
    map_seconds += bench::SecondsSince(start);
    start = bench::Clock::now();
    for (uint64_t address : addresses) {
      benchmark::DoNotOptimize(LookupSymbolName(map, address));
    }
    named_seconds += bench::SecondsSince(start);
    start = bench::Clock::now();
    for (uint64_t address : addresses) {
      benchmark::DoNotOptimize(
          absl::Symbolize(reinterpret_cast<const void*>(address), buffer, sizeof(buffer)));
    }
    absl_seconds += bench::SecondsSince(start);
  }
  const double n = static_cast<double>(state.iterations()) * addresses.size();
  state.counters["map_per_s"] = n / map_seconds;
  state.counters["named_per_s"] = n / named_seconds;
  state.counters["absl_per_s"] = n / absl_seconds;
  state.counters["ratio"] = absl_seconds / map_seconds;
  state.counters["named_ratio"] = absl_seconds / named_seconds;
  state.counters["found"] = found / static_cast<double>(state.iterations() * addresses.size());
}
BENCHMARK(BM_LookupVersusAbslSymbolize)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---------------------------------------------------------------------------
// Decompression.

constexpr size_t kPayloadSize = size_t{64} << 20;

// Text-like bytes that compress about 3:1.
const std::string& Payload() {
  static const std::string* payload = [] {
    auto* p = new std::string;
    p->reserve(kPayloadSize);
    std::mt19937 rng(1);
    const char* const words[] = {"placement ", "cost ", "density ", "congestion ", "macro ",
                                 "net ",       "pin ",  "\n",        "wirelength ", "grid "};
    while (p->size() < kPayloadSize) {
      if (rng() % 4 == 0) {
        p->push_back(static_cast<char>('a' + rng() % 26));
      } else {
        *p += words[rng() % 10];
      }
    }
    p->resize(kPayloadSize);
    return p;
  }();
  return *payload;
}

const std::string& ZlibPayload() {
  static const std::string* compressed = [] {
    uLongf size = compressBound(Payload().size());
    auto* out = new std::string(size, '\0');
    CHECK_EQ(compress2(reinterpret_cast<Bytef*>(out->data()), &size,
                       reinterpret_cast<const Bytef*>(Payload().data()), Payload().size(), 6),
             Z_OK);
    out->resize(size);
    return out;
  }();
  return *compressed;
}

// Decompresses `in` with a bare inflate loop, `chunk` input bytes per call
// (0: all at once). Returns the bytes produced.
size_t BareInflate(const std::string& in, char* out, size_t space, size_t chunk) {
  z_stream s = {};
  CHECK_EQ(inflateInit(&s), Z_OK);
  s.next_out = reinterpret_cast<Bytef*>(out);
  s.avail_out = space;
  size_t pos = 0;
  int err = Z_OK;
  while (err == Z_OK) {
    const size_t n = chunk == 0 ? in.size() - pos : std::min(chunk, in.size() - pos);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
    s.avail_in = n;
    err = inflate(&s, chunk == 0 ? Z_FINISH : Z_SYNC_FLUSH);
    pos += n - s.avail_in;
  }
  CHECK_EQ(err, Z_STREAM_END);
  const size_t produced = s.total_out;
  inflateEnd(&s);
  return produced;
}

size_t Wrapper(ZLib* z, const std::string& in, char* out, size_t space, size_t chunk) {
  if (chunk == 0) {
    uLongf out_len = space;
    CHECK_EQ(z->Uncompress(reinterpret_cast<Bytef*>(out), &out_len,
                           reinterpret_cast<const Bytef*>(in.data()), in.size()),
             Z_OK);
    return out_len;
  }
  size_t produced = 0;
  for (size_t pos = 0; pos < in.size(); pos += chunk) {
    uLong left = std::min(chunk, in.size() - pos);
    uLongf n = space - produced;
    CHECK_EQ(z->UncompressChunkOrAll(reinterpret_cast<Bytef*>(out + produced), &n,
                                     reinterpret_cast<const Bytef*>(in.data() + pos), &left,
                                     Z_SYNC_FLUSH),
             Z_OK);
    CHECK_EQ(left, 0u);
    produced += n;
  }
  CHECK(z->UncompressChunkDone());
  return produced;
}

void BM_ZlibVersusInflate(benchmark::State& state) {
  const size_t chunk = state.range(0);
  const std::string& in = ZlibPayload();
  std::unique_ptr<char[]> out(new char[kPayloadSize]);
  memset(out.get(), 0, kPayloadSize);  // both sides write to resident pages
  ZLib z;
  z.SetNoHeaderMode(false);
  double wrapper_seconds = 0, bare_seconds = 0;
  for (auto _ : state) {
    bench::Clock::time_point start = bench::Clock::now();
    CHECK_EQ(Wrapper(&z, in, out.get(), kPayloadSize, chunk), kPayloadSize);
    wrapper_seconds += bench::SecondsSince(start);
    start = bench::Clock::now();
    CHECK_EQ(BareInflate(in, out.get(), kPayloadSize, chunk), kPayloadSize);
    bare_seconds += bench::SecondsSince(start);
  }
  const double megabytes = static_cast<double>(state.iterations()) * kPayloadSize / 1e6;
  state.counters["wrapper_MBps"] = megabytes / wrapper_seconds;
  state.counters["inflate_MBps"] = megabytes / bare_seconds;
  state.counters["ratio"] = bare_seconds / wrapper_seconds;
}
BENCHMARK(BM_ZlibVersusInflate)->ArgName("chunk")->Arg(0)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(10);

// An executable with a 64 MiB section .debug_bench, zstd-compressed by
// objcopy, in a directory of its own under /tmp; removed with the object.
class ZstdImage {
 public:
  ZstdImage() {
    char dir[] = "/tmp/symbolize_bench.XXXXXX";
    CHECK(mkdtemp(dir) != nullptr);
    dir_ = dir;
    const std::string raw = dir_ + "/payload";
    std::ofstream(raw, std::ios::binary).write(Payload().data(), Payload().size());
    const std::string plain = dir_ + "/plain";
    path_ = dir_ + "/zstd";
    bench::Run({"objcopy", "--add-section", ".debug_bench=" + raw, "/usr/bin/true", plain});
    bench::Run({"objcopy", "--compress-debug-sections=zstd", plain, path_});
    unlink(raw.c_str());
    unlink(plain.c_str());
  }
  ~ZstdImage() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

void BM_ZstdSectionVersusZstd(benchmark::State& state) {
  const ZstdImage image;
  const std::string& path = image.path();
  // The compressed bytes, for the baseline.
  std::string compressed;
  {
    ElfReader reader(path, 0, false, /*mmap_whole_file=*/true);
    auto* impl = reader.GetImpl64();
    CHECK(impl != nullptr);
    const int index = impl->FindSectionByName(".debug_bench", 12);
    CHECK_GT(index, 0);
    const Elf64_Shdr& h = impl->GetSectionHeader(index);
    std::ifstream in(path, std::ios::binary);
    compressed.resize(h.sh_size);
    in.seekg(h.sh_offset);
    in.read(compressed.data(), compressed.size());
  }
  const char* frame = compressed.data() + sizeof(Elf64_Chdr);
  const size_t frame_size = compressed.size() - sizeof(Elf64_Chdr);
  // Into memory already touched: the decompression alone, for comparison.
  std::unique_ptr<char[]> warm(new char[kPayloadSize]);
  memset(warm.get(), 0, kPayloadSize);
  double reader_seconds = 0, zstd_seconds = 0, warm_seconds = 0;
  for (auto _ : state) {
    bench::Clock::time_point start = bench::Clock::now();
    {
      ElfReader reader(path, 0, false, false);
      auto* impl = reader.GetImpl64();
      const auto* section = impl->GetSection(impl->FindSectionByName(".debug_bench", 12));
      CHECK(section != nullptr && section->size() == kPayloadSize);
      benchmark::DoNotOptimize(section->contents());
    }
    reader_seconds += bench::SecondsSince(start);
    start = bench::Clock::now();
    {
      std::unique_ptr<char[]> out(new char[kPayloadSize]);
      CHECK_EQ(ZSTD_decompress(out.get(), kPayloadSize, frame, frame_size), kPayloadSize);
      benchmark::DoNotOptimize(out.get());
    }
    zstd_seconds += bench::SecondsSince(start);
    start = bench::Clock::now();
    CHECK_EQ(ZSTD_decompress(warm.get(), kPayloadSize, frame, frame_size), kPayloadSize);
    warm_seconds += bench::SecondsSince(start);
  }
  const double megabytes = static_cast<double>(state.iterations()) * kPayloadSize / 1e6;
  state.counters["reader_MBps"] = megabytes / reader_seconds;
  state.counters["zstd_MBps"] = megabytes / zstd_seconds;
  state.counters["zstd_warm_MBps"] = megabytes / warm_seconds;
  state.counters["ratio"] = zstd_seconds / reader_seconds;
}
BENCHMARK(BM_ZstdSectionVersusZstd)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  absl::InitializeSymbolizer(argv[0]);
  // The evaluator's code stays in this program, so that its map covers the
  // same images as the evaluator's.
  volatile auto create = &veldrana::PlacementCost::Create;
  volatile auto serve = &frontend::RequestLoop::Serve;
  (void)create;
  (void)serve;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
