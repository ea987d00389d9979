// Object read throughput of the object-store client against plain libcurl
// reading the same object from the same loopback server in the same run.
//
// Arguments: object size in bytes, and 0 for plain HTTP/1.1 or 1 for TLS
// with HTTP/2.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "cloud_storage/client.h"
#include "cloud_storage/local_object_server.h"

namespace {

using cloud_storage::LocalObjectServer;

// One server per transport, holding one object per size, for the whole run.
LocalObjectServer& Server(bool tls, size_t size) {
  static LocalObjectServer* servers[2] = {nullptr, nullptr};
  LocalObjectServer*& server = servers[tls ? 1 : 0];
  if (server == nullptr) {
    server = LocalObjectServer::Start({/*tls=*/tls, /*offer_http2=*/true})->release();
  }
  if (!server->GetObject("bench", absl::StrCat(size)).has_value()) {
    server->SetObject("bench", absl::StrCat(size), std::string(size, 'x'));
  }
  return *server;
}

void BM_ClientRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  LocalObjectServer& server = Server(state.range(1) != 0, size);
  cloud_storage::ClientOptions options;
  options.endpoint = server.endpoint();
  options.ca_file = server.ca_file();
  const cloud_storage::Client client(options);
  const cloud_storage::ObjectName name{"bench", absl::StrCat(size)};
  for (auto _ : state) {
    absl::StatusOr<std::string> contents = client.ReadObject(name);
    if (!contents.ok() || contents->size() != size) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(contents->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same GET with a bare libcurl handle: no retries, no status mapping.
void BM_PlainCurlRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  LocalObjectServer& server = Server(state.range(1) != 0, size);
  const std::string url = absl::StrCat(server.endpoint(), "/bench/", size);
  const std::string ca_file = server.ca_file();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    std::string contents;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &contents);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || contents.size() != size) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(contents.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void Sizes(benchmark::internal::Benchmark* bench) {
  for (const int64_t tls : {0, 1}) {
    for (const int64_t size : {int64_t{64} << 10, int64_t{4} << 20, int64_t{64} << 20}) {
      bench->Args({size, tls});
    }
  }
  bench->ArgNames({"bytes", "tls"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ClientRead)->Apply(Sizes);
BENCHMARK(BM_PlainCurlRead)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
