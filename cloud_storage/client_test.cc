#include "cloud_storage/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/allocation_failure_injector.h"
#include "base/child_process_test_util.h"
#include "base/name_swapper_test_util.h"
#include "cloud_storage/local_object_server.h"
#include "file/base/file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "riegeli/reader.h"
#include "riegeli/writer.h"

namespace cloud_storage {
namespace {

using ::testing::HasSubstr;
using Fault = LocalObjectServer::Fault;

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TEST_TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/cloud_storage_test_" + name;
}

// Every byte value, repeated: objects are binary, not text.
std::string BinaryContents(size_t size) {
  std::string contents(size, '\0');
  for (size_t i = 0; i < size; ++i) contents[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return contents;
}

// Clears the flags and variables that default options come from, and puts
// them back afterwards.
class CleanEnvironment {
 public:
  CleanEnvironment() {
    for (const char* name : {kEndpointEnv, kTokenFileEnv, kTokenEnv, kCaFileEnv}) {
      const char* value = std::getenv(name);
      if (value != nullptr) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    absl::SetFlag(&FLAGS_kl_endpoint, "");
    absl::SetFlag(&FLAGS_kl_token_file, "");
    absl::SetFlag(&FLAGS_kl_ca_file, "");
  }
  ~CleanEnvironment() {
    for (const char* name : {kEndpointEnv, kTokenFileEnv, kTokenEnv, kCaFileEnv}) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  absl::FlagSaver flags_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ObjectNameTest, Parse) {
  auto ok = ParseObjectName("kl://bucket/dir/object.pb.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->bucket, "bucket");
  EXPECT_EQ(ok->object, "dir/object.pb.txt");
  for (const char* bad : {"kl://", "kl:///object", "kl://bucket", "kl://bucket/",
                          "KL://bucket/object", "kl:/bucket/object"}) {
    EXPECT_EQ(ParseObjectName(bad).status().code(), absl::StatusCode::kInvalidArgument) << bad;
  }
}

TEST(ObjectNameTest, IsObjectNameIsCaseSensitive) {
  EXPECT_TRUE(IsObjectName("kl://"));
  EXPECT_FALSE(IsObjectName("Kl://b/o"));
  EXPECT_FALSE(IsObjectName("kl:/b/o"));
  EXPECT_FALSE(IsObjectName("kl:/"));
}

TEST(EscapeTest, EveryObjectIsOneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-name_1.2~", "plain-name_1.2~"},
      {"dir/sub/a b", "dir%2Fsub%2Fa%20b"},
      {"%#?&+=", "%25%23%3F%26%2B%3D"},
      {"..", ".."},
      {"\xC3\xA9\n", "%C3%A9%0A"},
      {std::string("nul\0x", 5), "nul%00x"},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(EscapePathSegment(raw), escaped) << raw;
}

TEST(DefaultOptionsTest, NoEndpointIsAClearFailure) {
  CleanEnvironment clean;
  const absl::Status status = DefaultClientOptions().status();
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(status.message(), HasSubstr("--kl_endpoint"));
  EXPECT_THAT(status.message(), HasSubstr("KL_ENDPOINT"));

  Client client;
  const absl::Status read = client.ReadObject({"b", "dir/o"}).status();
  EXPECT_EQ(read.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(read.message(), HasSubstr("kl://b/dir/o"));
  EXPECT_THAT(read.message(), HasSubstr("KL_ENDPOINT"));
  const absl::Status write = client.WriteObject({"b", "o"}, "x");
  EXPECT_EQ(write.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(write.message(), HasSubstr("kl://b/o"));
}

TEST(DefaultOptionsTest, FlagsComeBeforeTheEnvironment) {
  CleanEnvironment clean;
  setenv(kEndpointEnv, "http://from-env:1/", 1);
  setenv(kTokenEnv, "  env-token\n", 1);
  auto options = DefaultClientOptions();
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->endpoint, "http://from-env:1");
  EXPECT_EQ(options->bearer_token, "env-token");
  EXPECT_EQ(options->ca_file, "");

  const std::string token_file = TempPath("token");
  std::ofstream(token_file) << "file-token\n";
  absl::SetFlag(&FLAGS_kl_endpoint, "https://from-flag:2/prefix");
  absl::SetFlag(&FLAGS_kl_token_file, token_file);
  setenv(kCaFileEnv, "/ca.pem", 1);
  options = DefaultClientOptions();
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->endpoint, "https://from-flag:2/prefix");
  EXPECT_EQ(options->bearer_token, "file-token");
  EXPECT_EQ(options->ca_file, "/ca.pem");
  ::unlink(token_file.c_str());
}

TEST(DefaultOptionsTest, BadSettingsAreRefused) {
  CleanEnvironment clean;
  setenv(kEndpointEnv, "http://host:1", 1);
  setenv(kTokenFileEnv, TempPath("no_such_token").c_str(), 1);
  absl::Status status = DefaultClientOptions().status();
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(status.message(), HasSubstr("no_such_token"));

  unsetenv(kTokenFileEnv);
  setenv(kTokenEnv, "two\nlines", 1);
  EXPECT_EQ(DefaultClientOptions().status().code(), absl::StatusCode::kInvalidArgument);

  unsetenv(kTokenEnv);
  for (const char* endpoint : {"ftp://host", "host:80", "http://", "http:///path", "http://a b"}) {
    setenv(kEndpointEnv, endpoint, 1);
    EXPECT_EQ(DefaultClientOptions().status().code(), absl::StatusCode::kInvalidArgument)
        << endpoint;
  }
}

TEST(ClientOptionsTest, InvalidOptionsFailEveryCall) {
  ClientOptions options;
  options.endpoint = "http://127.0.0.1:1";
  options.max_attempts = 0;
  const absl::Status status = Client(options).ReadObject({"b", "o"}).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(status.message(), HasSubstr("kl://b/o"));
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(LocalObjectServer::Options()); }

  void StartServer(LocalObjectServer::Options server_options) {
    auto server = LocalObjectServer::Start(server_options);
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = *std::move(server);
    options_.endpoint = server_->endpoint();
    options_.ca_file = server_->ca_file();
    options_.max_attempts = 3;
    options_.initial_backoff = absl::Milliseconds(1);
    options_.max_backoff = absl::Milliseconds(4);
  }

  Client client() const { return Client(options_); }

  std::unique_ptr<LocalObjectServer> server_;
  ClientOptions options_;
};

TEST_F(ClientTest, WritesAndReadsObjects) {
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"netlist.pb.txt", "node {\n  name: \"a\"\n}\n"},
      {"dir/sub/a b%#?.txt", "odd name"},
      {"empty", ""},
      {"big.bin", BinaryContents(3 << 20)},
  };
  for (const auto& [object, contents] : objects) {
    ASSERT_TRUE(client().WriteObject({"bucket", object}, contents).ok()) << object;
    EXPECT_EQ(server_->GetObject("bucket", object), contents) << object;
  }
  for (const auto& [object, contents] : objects) {
    auto read = client().ReadObject({"bucket", object});
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(*read, contents) << object;
  }
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2 * objects.size());
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/bucket/dir%2Fsub%2Fa%20b%25%23%3F.txt");
  EXPECT_EQ(requests[3].body_size, size_t{3} << 20);
  EXPECT_EQ(requests[4].method, "GET");
  EXPECT_EQ(requests[4].protocol, "HTTP/1.1");
  EXPECT_EQ(requests[4].authorization, "");
}

TEST_F(ClientTest, WriteReplacesAnObject) {
  server_->SetObject("b", "o", "old contents, longer");
  ASSERT_TRUE(client().WriteObject({"b", "o"}, "new").ok());
  EXPECT_EQ(client().ReadObject({"b", "o"}).value_or("?"), "new");
}

TEST_F(ClientTest, MissingObjectIsNotFound) {
  const absl::Status status = client().ReadObject({"bucket", "dir/missing.txt"}).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(status.message(), HasSubstr("kl://bucket/dir/missing.txt"));
  EXPECT_THAT(status.message(), HasSubstr("HTTP 404"));
  EXPECT_EQ(server_->requests().size(), 1u);  // not retried
}

// The status and the number of attempts for a server that answers every
// attempt with one HTTP status.
TEST_F(ClientTest, HttpFailuresMapToStatusesAndRetryOnlyWhereUseful) {
  struct Case {
    int http_status;
    absl::StatusCode code;
    size_t attempts;
  };
  const Case cases[] = {
      {400, absl::StatusCode::kInvalidArgument, 1},
      {401, absl::StatusCode::kUnauthenticated, 1},
      {403, absl::StatusCode::kPermissionDenied, 1},
      {404, absl::StatusCode::kNotFound, 1},
      {412, absl::StatusCode::kFailedPrecondition, 1},
      {418, absl::StatusCode::kFailedPrecondition, 1},
      {429, absl::StatusCode::kResourceExhausted, 3},
      {500, absl::StatusCode::kInternal, 3},
      {503, absl::StatusCode::kUnavailable, 3},
      {504, absl::StatusCode::kDeadlineExceeded, 3},
  };
  server_->SetObject("b", "o", "contents");
  for (const Case& c : cases) {
    for (const bool write : {false, true}) {
      server_->ClearRequests();
      // Exactly as many faults as attempts are expected: one more attempt
      // would succeed and show.
      server_->AddFaults(std::vector<Fault>(c.attempts, Fault{Fault::kStatus, c.http_status}));
      const absl::Status status = write ? client().WriteObject({"b", "o"}, "new")
                                        : client().ReadObject({"b", "o"}).status();
      EXPECT_EQ(status.code(), c.code) << c.http_status << " write=" << write;
      EXPECT_THAT(status.message(), HasSubstr("kl://b/o"));
      EXPECT_THAT(status.message(), HasSubstr(absl::StrCat("HTTP ", c.http_status)));
      EXPECT_EQ(server_->requests().size(), c.attempts) << c.http_status;
    }
  }
  EXPECT_EQ(server_->GetObject("b", "o"), "contents");
}

TEST_F(ClientTest, UnavailableServerSucceedsOnRetry) {
  server_->SetObject("b", "o", "contents");
  server_->AddFaults({Fault{Fault::kStatus, 503}, Fault{Fault::kStatus, 429}});
  auto read = client().ReadObject({"b", "o"});
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, "contents");
  EXPECT_EQ(server_->requests().size(), 3u);

  server_->ClearRequests();
  server_->AddFaults({Fault{Fault::kStatus, 503}});
  ASSERT_TRUE(client().WriteObject({"b", "o"}, "second").ok());
  EXPECT_EQ(server_->GetObject("b", "o"), "second");
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(ClientTest, DroppedAndTruncatedResponsesAreRetriedNeverReturned) {
  const std::string contents = BinaryContents(1 << 20);
  server_->SetObject("b", "o", contents);
  for (const Fault::Kind kind : {Fault::kDrop, Fault::kTruncate}) {
    server_->ClearRequests();
    server_->AddFaults({Fault{kind}, Fault{kind}});
    auto read = client().ReadObject({"b", "o"});
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(*read, contents);
    EXPECT_EQ(server_->requests().size(), 3u);

    server_->AddFaults(std::vector<Fault>(3, Fault{kind}));
    const absl::Status status = client().ReadObject({"b", "o"}).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << kind;
    EXPECT_THAT(status.message(), HasSubstr("transport failure"));
    EXPECT_THAT(status.message(), HasSubstr("kl://b/o"));
    EXPECT_THAT(status.message(), HasSubstr("3 attempts"));
  }
  server_->AddFaults({Fault{Fault::kDrop}});
  ASSERT_TRUE(client().WriteObject({"b", "w"}, "after a drop").ok());
  EXPECT_EQ(server_->GetObject("b", "w"), "after a drop");
  server_->AddFaults(std::vector<Fault>(3, Fault{Fault::kDrop}));
  EXPECT_EQ(client().WriteObject({"b", "x"}, "lost").code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(server_->GetObject("b", "x"), absl::nullopt);
}

TEST_F(ClientTest, StalledServerTimesOut) {
  options_.max_attempts = 1;
  options_.stall_timeout = absl::Seconds(1);
  server_->SetObject("b", "o", "contents");
  server_->AddFaults({Fault{Fault::kStall, 0, absl::Seconds(30)}});
  const absl::Status status = client().ReadObject({"b", "o"}).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_THAT(status.message(), HasSubstr("kl://b/o"));
}

// The bounds of one transfer, against servers that never finish: each call
// ends within a few seconds with the object store's failure status.
TEST_F(ClientTest, TransfersAreBoundedInSizeAndTime) {
  const std::string contents(2000, 'c');
  server_->SetObject("b", "o", contents);
  struct Case {
    const char* label;
    Fault fault;
    void (*adjust)(ClientOptions&);
    absl::StatusCode code;
    std::string message_part;
    size_t requests;  // attempts the call made
  };
  const Case cases[] = {
      {"endless body, refused past the size limit, not retried",
       Fault{Fault::kEndless},
       [](ClientOptions& o) { o.max_object_size = 1 << 20; },
       absl::StatusCode::kResourceExhausted,
       "Cannot read kl://b/o: response exceeds the limit of 1048576 bytes", 1},
      {"huge declared length, refused when the headers are in",
       Fault{Fault::kHugeLength, 0, absl::ZeroDuration(), uint64_t{1} << 40},
       [](ClientOptions&) {},
       absl::StatusCode::kResourceExhausted,
       "Cannot read kl://b/o: response of 1099511627776 bytes exceeds the limit of 2147483647 "
       "bytes", 1},
      {"a byte every half second, below the low-speed limit, retried",
       Fault{Fault::kTrickle, 0, absl::Milliseconds(500)},
       [](ClientOptions& o) {
         o.low_speed_limit = 100;
         o.stall_timeout = absl::Seconds(1);
         o.max_attempts = 2;
       },
       absl::StatusCode::kDeadlineExceeded, "Operation too slow", 2},
      {"fast enough but longer than the transfer timeout",
       Fault{Fault::kTrickle, 0, absl::Milliseconds(5)},
       [](ClientOptions& o) {
         o.transfer_timeout = absl::Seconds(1);
         o.max_attempts = 1;
       },
       absl::StatusCode::kDeadlineExceeded, "timed out", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClientOptions saved = options_;
    c.adjust(options_);
    server_->ClearRequests();
    server_->AddFaults(std::vector<Fault>(c.requests, c.fault));
    const absl::Time start = absl::Now();
    const absl::Status status = client().ReadObject({"b", "o"}).status();
    EXPECT_LT(absl::Now() - start, absl::Seconds(10));
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(status.message(), HasSubstr(c.message_part));
    EXPECT_EQ(server_->requests().size(), c.requests);
    options_ = saved;
  }
  // The same server serves a whole object afterwards.
  auto read = client().ReadObject({"b", "o"});
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, contents);
}

TEST(DefaultOptionsTest, TokenFileIsARegularFileOfBoundedSize) {
  CleanEnvironment clean;
  setenv(kEndpointEnv, "http://host:1", 1);
  const std::string fifo = TempPath("token_fifo");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = TempPath("token_huge");
  std::ofstream(huge) << std::string((64 << 10) + 1, 't');
  struct Case {
    std::string path;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"/dev/zero", absl::StatusCode::kFailedPrecondition,
       "Cannot read the object store token file /dev/zero: not a regular file"},
      {fifo, absl::StatusCode::kFailedPrecondition,
       "Cannot read the object store token file " + fifo + ": not a regular file"},
      {"/", absl::StatusCode::kFailedPrecondition,
       "Cannot read the object store token file /: not a regular file"},
      {huge, absl::StatusCode::kResourceExhausted,
       "Cannot read the object store token file " + huge + ": " + huge +
           ": file of 65537 bytes exceeds the limit of 65536 bytes"},
  };
  for (const Case& c : cases) {
    setenv(kTokenFileEnv, c.path.c_str(), 1);
    const absl::Status status = DefaultClientOptions().status();
    EXPECT_EQ(status.code(), c.code) << c.path;
    EXPECT_EQ(status.message(), c.message);
  }
  ::unlink(fifo.c_str());
  ::unlink(huge.c_str());
}

// The token file's name swaps places (renameat2 RENAME_EXCHANGE) with a
// link to /dev/zero while the options are read again and again: each read
// gives the token, or refuses "not a regular file"; none reads the device
// (which would end at the size limit).
TEST(DefaultOptionsTest, TokenFileIsJudgedAsOpened) {
  CleanEnvironment clean;
  setenv(kEndpointEnv, "http://host:1", 1);
  std::string why;
  const std::string dir = base_testing::MakeTempDir("token_swap");
  if (!base_testing::NamesCanBeExchangedIn(dir, &why)) GTEST_SKIP() << why;
  const std::string token = dir + "/token";
  const std::string other = dir + "/other";
  std::ofstream(token) << "file-token\n";
  ASSERT_EQ(::symlink("/dev/zero", other.c_str()), 0);
  setenv(kTokenFileEnv, token.c_str(), 1);
  const std::string refusal = "Cannot read the object store token file " + token +
                              ": not a regular file";
  int read = 0;
  int refused = 0;
  base_testing::NameSwapper swapper(token, other);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0;
       i < 300 || ((read == 0 || refused == 0) && std::chrono::steady_clock::now() < end); ++i) {
    const absl::StatusOr<ClientOptions> options = DefaultClientOptions();
    if (options.ok()) {
      ASSERT_EQ(options->bearer_token, "file-token");
      ++read;
    } else {
      ASSERT_EQ(options.status().code(), absl::StatusCode::kFailedPrecondition)
          << options.status();
      ASSERT_EQ(options.status().message(), refusal);
      ++refused;
    }
  }
  EXPECT_GT(swapper.Stop(), 0u);
  EXPECT_EQ(swapper.error(), 0) << std::strerror(swapper.error());
  std::cerr << "token read " << read << " times, refused " << refused << " times\n";
  ::unlink(token.c_str());
  ::unlink(other.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(ClientTest, RefusedConnectionIsUnavailable) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);  // nothing listens on this port now
  options_.endpoint = absl::StrCat("http://127.0.0.1:", ntohs(address.sin_port));
  const absl::Status status = client().ReadObject({"b", "o"}).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(status.message(), HasSubstr("3 attempts"));
}

TEST_F(ClientTest, BearerTokenIsSent) {
  server_->RequireToken("s3cret");
  server_->SetObject("b", "o", "contents");
  EXPECT_EQ(client().ReadObject({"b", "o"}).status().code(), absl::StatusCode::kUnauthenticated);
  options_.bearer_token = "wrong";
  EXPECT_EQ(client().ReadObject({"b", "o"}).status().code(), absl::StatusCode::kPermissionDenied);
  options_.bearer_token = "s3cret";
  EXPECT_EQ(client().ReadObject({"b", "o"}).value_or("?"), "contents");
  ASSERT_TRUE(client().WriteObject({"b", "p"}, "x").ok());
  EXPECT_EQ(server_->requests().back().authorization, "Bearer s3cret");
}

TEST_F(ClientTest, ConcurrentCallsFromManyThreads) {
  server_->SetObject("b", "shared", "shared contents");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  const Client shared = client();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string object = absl::StrCat("t", t, "/", i);
        if (!shared.WriteObject({"b", object}, object).ok()) ++failures[t];
        if (shared.ReadObject({"b", object}).value_or("") != object) ++failures[t];
        if (shared.ReadObject({"b", "shared"}).value_or("") != "shared contents") ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST_F(ClientTest, TlsWithHttp2WhenOffered) {
  for (const bool http2 : {true, false}) {
    StartServer({/*tls=*/true, /*offer_http2=*/http2});
    ASSERT_TRUE(absl::StartsWith(options_.endpoint, "https://"));
    const std::string contents = BinaryContents(2 << 20);
    ASSERT_TRUE(client().WriteObject({"b", "dir/o"}, contents).ok());
    auto read = client().ReadObject({"b", "dir/o"});
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(*read, contents);
    EXPECT_EQ(client().ReadObject({"b", "missing"}).status().code(), absl::StatusCode::kNotFound);
    server_->AddFaults({Fault{Fault::kStatus, 503}, Fault{Fault::kDrop}});
    EXPECT_EQ(client().ReadObject({"b", "dir/o"}).value_or("?"), contents);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 6u);  // PUT, GET, GET 404, GET 503, GET dropped, GET
    for (const auto& request : requests) {
      EXPECT_EQ(request.protocol, http2 ? "HTTP/2" : "HTTP/1.1");
    }
    EXPECT_EQ(requests[0].target, "/b/dir%2Fo");
    EXPECT_EQ(requests[0].body_size, contents.size());
  }
}

// A server that hangs up in the middle of a large upload: the write fails
// with a status (or succeeds on retry); the broken pipe never ends the
// process, whose SIGPIPE disposition is left at its default.
TEST_F(ClientTest, ServerClosingDuringUploadIsATransportFailure) {
  const std::string contents = BinaryContents(16 << 20);
  for (const LocalObjectServer::Options server_options :
       {LocalObjectServer::Options{false, false}, LocalObjectServer::Options{true, false},
        LocalObjectServer::Options{true, true}}) {
    StartServer(server_options);
    server_->AddFaults(std::vector<Fault>(3, Fault{Fault::kCloseEarly}));
    const absl::Status status = client().WriteObject({"b", "o"}, contents);
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << server_->endpoint();
    EXPECT_THAT(status.message(), HasSubstr("kl://b/o"));
    EXPECT_EQ(server_->GetObject("b", "o"), absl::nullopt);

    server_->AddFaults({Fault{Fault::kCloseEarly}});
    EXPECT_TRUE(client().WriteObject({"b", "o"}, contents).ok()) << server_->endpoint();
    EXPECT_EQ(server_->GetObject("b", "o"), contents);
  }
}

// The CA bundle is judged as opened and read within its bound, then handed
// to the TLS library as bytes: swapped with a named pipe that no one
// writes, or with a link to /dev/zero, its name gets each call either the
// bundle (the call succeeds) or a refusal at once, never a wait for a
// writer nor an endless read. A name that cannot be opened fails the call
// at once too: it is never given to the TLS library, which would open it
// again by name, where a named pipe may stand by then.
TEST_F(ClientTest, CaFileIsJudgedAsOpened) {
  StartServer({/*tls=*/true, /*offer_http2=*/true});
  ASSERT_TRUE(client().WriteObject({"b", "o"}, "contents").ok());
  const std::string dir = base_testing::MakeTempDir("ca_swap");
  std::string why;
  if (!base_testing::NamesCanBeExchangedIn(dir, &why)) GTEST_SKIP() << why;
  const std::string ca = dir + "/ca.pem";
  std::string bundle;
  ASSERT_TRUE(file::GetContents(server_->ca_file(), &bundle, file::Defaults()).ok());
  std::ofstream(ca) << bundle;
  const std::string fifo = dir + "/fifo";
  const std::string zero = dir + "/zero";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  options_.ca_file = ca;
  for (const std::string& other : {fifo, zero}) {
    SCOPED_TRACE(other);
    int read = 0;
    int refused = 0;
    base_testing::NameSwapper swapper(ca, other);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0;
         i < 40 || ((read == 0 || refused == 0) && std::chrono::steady_clock::now() < end);
         ++i) {
      const absl::StatusOr<std::string> got = client().ReadObject({"b", "o"});
      if (got.ok()) {
        ASSERT_EQ(*got, "contents");
        ++read;
      } else {
        ASSERT_EQ(got.status().code(), absl::StatusCode::kFailedPrecondition) << got.status();
        ASSERT_EQ(got.status().message(), "Cannot read kl://b/o: Cannot read the object store "
                                          "CA file " + ca + ": not a regular file");
        ++refused;
      }
    }
    EXPECT_GT(swapper.Stop(), 0u);
    EXPECT_EQ(swapper.error(), 0) << std::strerror(swapper.error());
    // Each node back at its own name.
    if (!std::filesystem::is_regular_file(ca)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, ca.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    }
    std::cerr << "CA bundle read " << read << " times, refused " << refused << " times\n";
  }
  const std::string missing_ca = dir + "/missing.pem";
  options_.ca_file = missing_ca;
  const absl::Status missing = client().ReadObject({"b", "o"}).status();
  EXPECT_EQ(missing.code(), absl::StatusCode::kFailedPrecondition) << missing;
  EXPECT_THAT(missing.message(),
              HasSubstr("Cannot read kl://b/o: Cannot read the object store CA file " +
                        missing_ca + ": "));
  EXPECT_THAT(missing.message(), HasSubstr("No such file or directory"));
}

// The scheme of an endpoint is taken in any case, the bundle's use with it.
TEST_F(ClientTest, CaFileServesAnEndpointWhoseSchemeIsInCapitals) {
  StartServer({/*tls=*/true, /*offer_http2=*/true});
  ASSERT_TRUE(absl::StartsWith(options_.endpoint, "https://")) << options_.endpoint;
  options_.endpoint.replace(0, 5, "HTTPS");
  ASSERT_TRUE(client().WriteObject({"b", "o"}, "contents").ok());
  const absl::StatusOr<std::string> got = client().ReadObject({"b", "o"});
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, "contents");
}

TEST_F(ClientTest, UntrustedCertificateIsRefusedWithoutRetry) {
  StartServer({/*tls=*/true, /*offer_http2=*/true});
  options_.ca_file = "";  // the system's trust store does not know the server
  const absl::Status status = client().ReadObject({"b", "o"}).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(status.message(), HasSubstr("1 attempt]"));
  EXPECT_TRUE(server_->requests().empty());
}

// Running out of memory while a read keeps the response never unwinds
// through libcurl's frames: the body's callback ends the transfer and the
// read throws std::bad_alloc once libcurl has returned. Each allocation of
// the read, up to and including the room made for the announced body, is
// failed in turn: the read throws std::bad_alloc or returns the whole
// object, never a failed status (libcurl's own running out, a handle, a
// header list or an option it cannot make, throws too); failing the body's
// room throws. (An exception that crossed libcurl's frames would leave its
// transfer half done, which the leak check of the sanitized tree reports
// when the program ends.)
TEST_F(ClientTest, ReadThatRunsOutOfMemoryThrowsAfterLibcurlReturns) {
  // A length no other allocation of a read asks for.
  constexpr size_t kSize = 100003;
  const std::string contents = BinaryContents(kSize);
  server_->SetObject("b", "o", contents);
  const Client reader = client();
  const ObjectName name{"b", "o"};
  bool room_failed = false;
  for (int64_t n = 1; !room_failed; ++n) {
    SCOPED_TRACE(n);
    absl::StatusOr<std::string> read = absl::UnknownError("not read");
    bool threw = false;
    allocation_failure::FailureRecord record;
    allocation_failure::Arm(n, &record);
    try {
      read = reader.ReadObject(name);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    // The read made fewer than n allocations without reaching the room.
    ASSERT_TRUE(counts.failed) << "no allocation of " << kSize + 1 << " bytes";
    if (!threw) {
      ASSERT_TRUE(read.ok()) << read.status();
      EXPECT_EQ(*read, contents);
    }
    // std::string keeps room for its terminating zero.
    if (record.size == kSize + 1) {
      room_failed = true;
      EXPECT_TRUE(threw) << read.status();
    }
  }
  // Nothing was left in a state that stops the next read.
  EXPECT_EQ(reader.ReadObject(name).value_or("?"), contents);
}

// The PUTs the server received.
size_t PutsReceived(const LocalObjectServer& server) {
  size_t puts = 0;
  for (const LocalObjectServer::Request& request : server.requests()) {
    puts += request.method == "PUT" ? 1 : 0;
  }
  return puts;
}

// Each allocation of a write failed in turn, for an empty object, a small
// one and one that libcurl takes in several pieces: the write throws
// std::bad_alloc only while the store has received no PUT and the object is
// as it was, or succeeds with the object replaced, never a failed status.
// Where memory runs out after the whole request was sent, the write is
// tried again, so some tries take two PUTs.
TEST_F(ClientTest, WriteThatRunsOutOfMemoryThrowsOnlyBeforeTheStoreHasIt) {
  const std::string contents[] = {"", "0 1.5 2.5 N 1\n", BinaryContents(100003)};
  const Client writer = client();
  const ObjectName name{"b", "o"};
  for (const std::string& new_contents : contents) {
    SCOPED_TRACE(new_contents.size());
    bool retried = false;
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      server_->SetObject("b", "o", "old contents");
      server_->ClearRequests();
      absl::Status status = absl::UnknownError("not written");
      bool threw = false;
      allocation_failure::FailureRecord record;
      allocation_failure::Arm(n, &record);
      try {
        status = writer.WriteObject(name, new_contents);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      const allocation_failure::Counts counts = allocation_failure::Disarm();
      const size_t puts = PutsReceived(*server_);
      if (threw) {
        EXPECT_EQ(puts, 0u);
        EXPECT_EQ(server_->GetObject("b", "o"), "old contents");
      } else {
        ASSERT_TRUE(status.ok()) << status;
        EXPECT_EQ(server_->GetObject("b", "o"), new_contents);
        EXPECT_LE(puts, 2u);
        retried = retried || puts == 2;
      }
      if (!counts.failed) {
        EXPECT_FALSE(threw);
        EXPECT_EQ(puts, 1u);
        break;
      }
    }
    EXPECT_TRUE(retried) << "no allocation ran out after the request was sent";
  }
}

// When memory runs out after the whole request was sent and no attempt is
// left, neither a failure nor std::bad_alloc would be true: the process
// ends with the out-of-memory message. Each allocation of a write that may
// not be tried again is failed in turn until one ends the process.
TEST_F(ClientTest, WriteThatRunsOutOfMemoryInItsLastAttemptAfterSendingEnds) {
  // The server's thread runs: the child starts the program anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  options_.max_attempts = 1;
  const Client writer = client();
  EXPECT_DEATH(
      {
        for (int64_t n = 1;; ++n) {
          allocation_failure::FailureRecord record;
          allocation_failure::Arm(n, &record);
          try {
            writer.WriteObject({"b", "o"}, "new contents").IgnoreError();
          } catch (const std::bad_alloc&) {
          }
          if (!allocation_failure::Disarm().failed) break;
        }
      },
      "Out of memory writing kl://b/o after 1 attempt of which the object store may have "
      "stored one, which cannot be told: ");
}

// kl:// names through the reader and writer layer with default options.
class ObjectFileTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    environment_ = std::make_unique<CleanEnvironment>();
    absl::SetFlag(&FLAGS_kl_endpoint, server_->endpoint());
  }
  void TearDown() override { environment_.reset(); }

  std::unique_ptr<CleanEnvironment> environment_;
};

TEST_F(ObjectFileTest, WriterAndReaderRoundTrip) {
  {
    auto writer = riegeli::OpenWriter("kl://designs/run 1/placement.plc");
    ASSERT_TRUE(writer->ok()) << writer->status();
    EXPECT_TRUE(writer->Write("# header\r\n"));
    EXPECT_TRUE(writer->Write(std::string(100000, 'x')));
    EXPECT_TRUE(writer->Write("\n0 1.5 2.5 N 1"));
    // Nothing reaches the store before the close.
    EXPECT_EQ(server_->GetObject("designs", "run 1/placement.plc"), absl::nullopt);
    ASSERT_TRUE(writer->Close()) << writer->status();
  }
  EXPECT_EQ(server_->GetObject("designs", "run 1/placement.plc"),
            "# header\r\n" + std::string(100000, 'x') + "\n0 1.5 2.5 N 1");

  auto reader = riegeli::OpenReader("kl://designs/run 1/placement.plc");
  ASSERT_TRUE(reader->ok()) << reader->status();
  std::vector<std::string> lines;
  std::string line;
  while (reader->ReadLine(&line)) lines.push_back(line);
  EXPECT_TRUE(reader->ok());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "# header\r");
  EXPECT_EQ(lines[1].size(), 100000u);
  EXPECT_EQ(lines[2], "0 1.5 2.5 N 1");
  EXPECT_TRUE(reader->VerifyEnd());
  EXPECT_TRUE(reader->Close());
}

// Only Close uploads: a writer dropped without it (an exception on the way
// out of the code that writes) sends nothing, whatever it holds.
TEST_F(ObjectFileTest, WriterDroppedWithoutCloseUploadsNothing) {
  for (const size_t size : {size_t{0}, size_t{10}, size_t{200000}}) {
    auto writer = riegeli::OpenWriter("kl://designs/dropped.plc");
    ASSERT_TRUE(writer->ok()) << writer->status();
    EXPECT_TRUE(writer->Write(std::string(size, 'x')));
  }
  EXPECT_EQ(server_->GetObject("designs", "dropped.plc"), absl::nullopt);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ObjectFileTest, FailuresReachTheReaderAndTheWritersClose) {
  auto missing = riegeli::OpenReader("kl://designs/missing.pb.txt");
  EXPECT_EQ(missing->status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(missing->status().message(), HasSubstr("kl://designs/missing.pb.txt"));
  std::string all;
  EXPECT_FALSE(missing->ReadAll(&all, 1 << 20));

  auto writer = riegeli::OpenWriter("kl://designs/refused.plc");
  ASSERT_TRUE(writer->ok());
  EXPECT_TRUE(writer->Write("0 1 2 0\n"));
  server_->AddFaults({Fault{Fault::kStatus, 403}});
  EXPECT_FALSE(writer->Close());
  EXPECT_EQ(writer->status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_THAT(writer->status().message(), HasSubstr("kl://designs/refused.plc"));
  EXPECT_EQ(server_->GetObject("designs", "refused.plc"), absl::nullopt);

  auto bad_name = riegeli::OpenWriter("kl://designs/");
  EXPECT_EQ(bad_name->status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_FALSE(bad_name->Close());
  EXPECT_EQ(server_->requests().size(), 2u);  // the GET and the refused PUT only

  absl::SetFlag(&FLAGS_kl_endpoint, "");
  auto unconfigured = riegeli::OpenReader("kl://designs/x");
  EXPECT_EQ(unconfigured->status().code(), absl::StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace cloud_storage
