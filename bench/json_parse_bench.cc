// Request parsing: the strict parser against jsoncpp's reader on the same
// inputs, in the same run.
//
//   AddFakeNet1MiB   one "AddFakeNet" request of about 1 MiB (about 150k
//                    node indices), the largest request one read takes;
//   Nested127        one request nested as deep as the reader allows;
//   NestedTrees1MiB  about 1 MiB of 120-deep nested arrays and objects.
//
// Strict/*  the shim's back end 1 (strict parser building jsoncpp values);
// Jsoncpp/* the shim's back end 0 (jsoncpp's own reader), same settings;
// StrictNoTree/* the strict parser with callbacks that build nothing, to
// show how much of the time is the value tree.
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "safe_json_parsing/shim/json_shim.h"
#include "safe_json_parsing/shim/strict_parser.h"

namespace {

constexpr size_t kMaxRequestBytes = 1048575;

std::string AddFakeNetRequest() {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> index(0, 999999);
  std::string text = R"({"name": "AddFakeNet", "args": [1.5, [)";
  const std::string tail = "]]}";
  bool first = true;
  for (;;) {
    const std::string item = absl::StrCat(first ? "" : ",", index(rng));
    if (text.size() + item.size() + tail.size() > kMaxRequestBytes) break;
    text += item;
    first = false;
  }
  return text + tail;
}

// 127 nested containers (the most the request reader accepts), alternating
// arrays and objects, with a few values at every level.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += (i % 2 == 0) ? "[1, 2.5, \"x\", " : "{\"k\": true, \"v\": ";
  }
  text += "0";
  for (int i = depth - 1; i >= 0; --i) text += (i % 2 == 0) ? "]" : "}";
  return text;
}

std::string NestedTrees() {
  const std::string tree = Nested(120);
  std::string text = "[";
  while (text.size() + tree.size() + 2 < kMaxRequestBytes) {
    if (text.size() > 1) text += ",";
    text += tree;
  }
  return text + "]";
}

const std::string& Input(int which) {
  static const std::string* const inputs[] = {
      new std::string(AddFakeNetRequest()),
      new std::string(Nested(127)),
      new std::string(NestedTrees()),
  };
  return *inputs[which];
}

void RunReader(benchmark::State& state, int backend, int which) {
  const std::string& text = Input(which);
  jsoncpp_shim::CharReaderBuilder builder;
  builder.Backend = backend;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value,
                       &errors)) {
      state.SkipWithError(errors.c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}

int64_t g_sink = 0;
void Count(void*) { ++g_sink; }
void* CountStart(void* c) {
  ++g_sink;
  return c;
}
void* CountStartMember(void* c, const char*, size_t) {
  ++g_sink;
  return c;
}
constexpr jsoncpp_shim::ValueBuilderOps kNoTreeOps = {
    Count,
    [](void*, bool) { ++g_sink; },
    [](void*, int64_t v) { g_sink += v; },
    [](void*, uint64_t v) { g_sink += static_cast<int64_t>(v); },
    [](void*, double) { ++g_sink; },
    [](void*, const char*, size_t n) { g_sink += static_cast<int64_t>(n); },
    CountStart,
    CountStart,
    [](void*, const char*, size_t) { ++g_sink; },
    [](void*, const char*, size_t, bool) { ++g_sink; },
    [](void*, const char*, size_t, int64_t v) { g_sink += v; },
    [](void*, const char*, size_t, uint64_t) { ++g_sink; },
    [](void*, const char*, size_t, double) { ++g_sink; },
    [](void*, const char*, size_t, const char*, size_t n) {
      g_sink += static_cast<int64_t>(n);
    },
    CountStartMember,
    CountStartMember,
};

void RunNoTree(benchmark::State& state, int which) {
  const std::string& text = Input(which);
  jsoncpp_shim::StrictParseOptions options;
  options.allow_trailing_commas = true;
  for (auto _ : state) {
    jsoncpp_shim::StrictParseError error;
    if (!jsoncpp_shim::StrictParseBytes(text.data(), text.size(), options,
                                        kNoTreeOps, nullptr, &error)) {
      state.SkipWithError(error.message);
      return;
    }
  }
  benchmark::DoNotOptimize(g_sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_Strict_AddFakeNet1MiB(benchmark::State& s) { RunReader(s, 1, 0); }
void BM_Jsoncpp_AddFakeNet1MiB(benchmark::State& s) { RunReader(s, 0, 0); }
void BM_StrictNoTree_AddFakeNet1MiB(benchmark::State& s) { RunNoTree(s, 0); }
void BM_Strict_Nested127(benchmark::State& s) { RunReader(s, 1, 1); }
void BM_Jsoncpp_Nested127(benchmark::State& s) { RunReader(s, 0, 1); }
void BM_StrictNoTree_Nested127(benchmark::State& s) { RunNoTree(s, 1); }
void BM_Strict_NestedTrees1MiB(benchmark::State& s) { RunReader(s, 1, 2); }
void BM_Jsoncpp_NestedTrees1MiB(benchmark::State& s) { RunReader(s, 0, 2); }
void BM_StrictNoTree_NestedTrees1MiB(benchmark::State& s) { RunNoTree(s, 2); }

BENCHMARK(BM_Strict_AddFakeNet1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jsoncpp_AddFakeNet1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictNoTree_AddFakeNet1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Strict_Nested127)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Jsoncpp_Nested127)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictNoTree_Nested127)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Strict_NestedTrees1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jsoncpp_NestedTrees1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictNoTree_NestedTrees1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
