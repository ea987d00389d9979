// The base runtime's shared utilities against their plain counterparts,
// measured in the same run:
//  - UnsafeArena::Alloc of 8 to 64 bytes (1024 per batch, then Reset)
//    against malloc/free and new/delete of the same sizes;
//  - URL::InitFromParts + ToString of a trace link, and ten
//    SetQueryParameter calls on it;
//  - IdnToAscii on an ASCII and a non-ASCII name;
//  - IPAddress::ToCharBuf for IPv4 and IPv6 against inet_ntop;
//  - HtmlEscape (bytes/s) against a plain append loop over the same text.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/arena.h"
#include "benchmark/benchmark.h"
#include "net/base/ipaddress.h"
#include "strings/html_escape.h"
#include "webutil/url/idn.h"
#include "webutil/url/url.h"

namespace {

// Blocks per batch in the three allocator benchmarks, the length of Sizes() and the items counted
// per iteration.
constexpr int kBatch = 1024;

std::vector<size_t> Sizes() {
  std::mt19937 rng(1);
  std::vector<size_t> sizes(kBatch);
  // rng() % 57 gives 0 to 56, so sizes run from 8 to 64 bytes inclusive; the fixed seed gives the
  // arena, malloc and new benchmarks the same sequence.
  for (size_t& size : sizes) size = 8 + rng() % 57;
  return sizes;
}

void BM_ArenaAlloc(benchmark::State& state) {
  const std::vector<size_t> sizes = Sizes();
  // A full batch needs at most 1024 * 64 = 65,536 bytes, the same number passed here.
  UnsafeArena arena(64 * 1024);
  for (auto _ : state) {
    for (size_t size : sizes) benchmark::DoNotOptimize(arena.Alloc(size));
    // Reset once per batch, so each iteration times 1024 allocations and one release, as the other
    // two benchmarks time 1024 allocations and 1024 frees.
    arena.Reset();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ArenaAlloc);

void BM_MallocFree(benchmark::State& state) {
  const std::vector<size_t> sizes = Sizes();
  std::vector<void*> blocks(kBatch);
  for (auto _ : state) {
    // Every block stays live until the whole batch is allocated, then all are freed; DoNotOptimize
    // on the assignment keeps the call from being dropped.
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(blocks[i] = malloc(sizes[i]));
    for (void* block : blocks) free(block);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MallocFree);

void BM_NewDelete(benchmark::State& state) {
  const std::vector<size_t> sizes = Sizes();
  std::vector<char*> blocks(kBatch);
  for (auto _ : state) {
    // The same pattern as BM_MallocFree, through new[] and delete[], so the two differ only in the
    // allocation path.
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(blocks[i] = new char[sizes[i]]);
    for (char* block : blocks) delete[] block;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NewDelete);

void BM_UrlTraceLink(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the loop, so each iteration also pays for constructing and destroying the URL.
    URL url;
    url.InitFromParts("https", "trace.cloud.quorix.test", "trace/view/0x3f2a9c01d4e5b6a7");
    benchmark::DoNotOptimize(url.ToString());
  }
}
BENCHMARK(BM_UrlTraceLink);

void BM_UrlTenQueryParameters(benchmark::State& state) {
  static const char* const kNames[] = {"id", "span", "start", "end", "host",
                                       "task", "job", "cell", "view", "zoom"};
  for (auto _ : state) {
    URL url;
    url.InitFromParts("https", "trace.cloud.quorix.test", "trace/view");
    // Ten distinct names with one value, added in order to the same URL before it is printed.
    for (const char* name : kNames) url.SetQueryParameter(name, "0x3f2a9c01");
    benchmark::DoNotOptimize(url.ToString());
  }
}
BENCHMARK(BM_UrlTenQueryParameters);

void BM_IdnToAscii(benchmark::State& state) {
  // Argument 0 is an ASCII name with capitals, argument 1 a non-ASCII one; `out` is reused across
  // iterations.
  const std::string name = state.range(0) == 0 ? "Trace.Cloud.Quorix.Test" : "bücher.straße.test";
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IdnToAscii(name.data(), name.size(), &out));
  }
  state.SetLabel(state.range(0) == 0 ? "ascii" : "non-ascii");
}
BENCHMARK(BM_IdnToAscii)->Arg(0)->Arg(1);

std::vector<in6_addr> V6Addresses() {
  std::vector<in6_addr> addresses;
  // Seven forms: compressed zeros, a link-local address, an IPv4-mapped address, a fully written
  // address, loopback and multicast; parsed once, outside the timed loops.
  for (const char* text : {"2001:db8::1", "fe80::1:2:3:4", "::ffff:10.1.2.3", "1:0:0:2:0:0:0:3",
                           "2001:db8:85a3:8d3:1319:8a2e:370:7348", "::1", "ff02::2:1"}) {
    in6_addr a;
    inet_pton(AF_INET6, text, &a);
    addresses.push_back(a);
  }
  return addresses;
}

std::vector<in_addr> V4Addresses() {
  std::vector<in_addr> addresses;
  for (const char* text : {"10.0.0.1", "192.168.100.200", "8.8.8.8", "255.255.255.255"}) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    addresses.push_back(a);
  }
  return addresses;
}

void BM_ToCharBufV6(benchmark::State& state) {
  std::vector<IPAddress> addresses;
  // The IPAddress objects are built before the loop, so only formatting is timed.
  for (const in6_addr& a : V6Addresses()) addresses.emplace_back(a);
  char buffer[IPAddress::kMaxCharBufSize];
  for (auto _ : state) {
    for (const IPAddress& a : addresses) benchmark::DoNotOptimize(a.ToCharBuf(buffer));
  }
  // Items are addresses, seven per iteration here and four in the IPv4 benchmarks, so rates
  // compare directly with inet_ntop.
  state.SetItemsProcessed(state.iterations() * addresses.size());
}
BENCHMARK(BM_ToCharBufV6);

void BM_InetNtopV6(benchmark::State& state) {
  const std::vector<in6_addr> addresses = V6Addresses();
  // The baseline formats the same addresses into a buffer of the size the system header gives.
  char buffer[INET6_ADDRSTRLEN];
  for (auto _ : state) {
    for (const in6_addr& a : addresses) {
      benchmark::DoNotOptimize(inet_ntop(AF_INET6, &a, buffer, sizeof(buffer)));
    }
  }
  state.SetItemsProcessed(state.iterations() * addresses.size());
}
BENCHMARK(BM_InetNtopV6);

void BM_ToCharBufV4(benchmark::State& state) {
  std::vector<IPAddress> addresses;
  // Built from the four IPv4 addresses before timing, as in the IPv6 case.
  for (const in_addr& a : V4Addresses()) addresses.emplace_back(a);
  char buffer[IPAddress::kMaxCharBufSize];
  for (auto _ : state) {
    for (const IPAddress& a : addresses) benchmark::DoNotOptimize(a.ToCharBuf(buffer));
  }
  state.SetItemsProcessed(state.iterations() * addresses.size());
}
BENCHMARK(BM_ToCharBufV4);

void BM_InetNtopV4(benchmark::State& state) {
  const std::vector<in_addr> addresses = V4Addresses();
  // The baseline's buffer uses the system's IPv4 text size.
  char buffer[INET_ADDRSTRLEN];
  for (auto _ : state) {
    for (const in_addr& a : addresses) {
      benchmark::DoNotOptimize(inet_ntop(AF_INET, &a, buffer, sizeof(buffer)));
    }
  }
  state.SetItemsProcessed(state.iterations() * addresses.size());
}
BENCHMARK(BM_InetNtopV4);

// Metric labels and values as the status pages show them: mostly plain
// text with a markup character every 20 bytes or so.
std::string HtmlText() {
  // Seed 2 makes the 64 KiB text identical for both escape benchmarks.
  std::mt19937 rng(2);
  std::string text(64 * 1024, ' ');
  const char kMarkup[] = "<>&\"'";
  // One draw in 20 picks a markup character, chosen uniformly from the five (the index never
  // reaches the terminator); any other draw yields a lowercase letter.
  for (char& c : text) c = rng() % 20 == 0 ? kMarkup[rng() % 5] : static_cast<char>('a' + rng() % 26);
  return text;
}

void BM_HtmlEscape(benchmark::State& state) {
  const std::string text = HtmlText();
  std::string out;
  for (auto _ : state) {
    HtmlEscape(text.data(), text.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes are counted on the input, 65,536 per iteration, so both escape benchmarks report the
  // same unit whatever the output grows to.
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_HtmlEscape);

// The baseline: the same entities appended byte by byte to a string.
void BM_HtmlEscapeAppendLoop(benchmark::State& state) {
  const std::string text = HtmlText();
  std::string out;
  for (auto _ : state) {
    // Cleared each pass so `out` holds one escaped copy of the text per iteration.
    out.clear();
    for (char c : text) {
      switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    // Keeps the built string from being treated as unused.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_HtmlEscapeAppendLoop);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
