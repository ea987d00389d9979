#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/types/optional.h"
#include "corvane/protobuf/graph.pb.h"
#include "file/base/file.h"
#include "gtest/gtest.h"
#include "riegeli/reader.h"
#include "riegeli/text_parse.h"
#include "riegeli/writer.h"

namespace riegeli {
namespace {

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TEST_TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/riegeli_test_" + name;
}

TEST(ReaderTest, LinesKeepCarriageReturn) {
  StringReader reader("a b\r\n\nlast");
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadLine(&line)) lines.push_back(line);
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"a b\r", "", "last"}));
  EXPECT_TRUE(reader.VerifyEnd());
  EXPECT_TRUE(reader.Close());
}

TEST(ReaderTest, LongLineAcrossChunks) {
  std::string big(200000, 'x');
  StringReader reader(big + "\nnext");
  std::string line;
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, big);
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "next");
  EXPECT_FALSE(reader.ReadLine(&line));
}

TEST(ReaderTest, LinesLongerThanTheLimitAreCut) {
  // Lines of the limit itself, one byte more (split across the reader's
  // 64 KiB chunks), and a last line without "\n".
  const size_t limit = 70000;
  const std::string exact(limit, 'a');
  const std::string longer = std::string(limit, 'b') + "tail";
  StringReader reader(exact + "\n" + longer + "\nnext\n" + exact);
  std::string line;
  bool cut = true;
  ASSERT_TRUE(reader.ReadLine(&line, limit, &cut));
  EXPECT_EQ(line, exact);
  EXPECT_FALSE(cut);
  ASSERT_TRUE(reader.ReadLine(&line, limit, &cut));
  EXPECT_EQ(line, std::string(limit, 'b'));
  EXPECT_TRUE(cut);
  // The rest of the cut line is left for SkipLine.
  ASSERT_TRUE(reader.SkipLine());
  ASSERT_TRUE(reader.ReadLine(&line, limit, &cut));
  EXPECT_EQ(line, "next");
  EXPECT_FALSE(cut);
  ASSERT_TRUE(reader.ReadLine(&line, limit, &cut));
  EXPECT_EQ(line, exact);
  EXPECT_FALSE(cut);
  EXPECT_FALSE(reader.ReadLine(&line, limit, &cut));
  EXPECT_FALSE(reader.SkipLine());
  EXPECT_TRUE(reader.ok());
}

TEST(ReaderTest, CutLineKeepsItsRestForTheNextRead) {
  StringReader reader("abcdef\nxy");
  std::string line;
  bool cut = false;
  ASSERT_TRUE(reader.ReadLine(&line, 4, &cut));
  EXPECT_EQ(line, "abcd");
  EXPECT_TRUE(cut);
  ASSERT_TRUE(reader.ReadLine(&line, 4, &cut));
  EXPECT_EQ(line, "ef");
  EXPECT_FALSE(cut);
  ASSERT_TRUE(reader.SkipLine());  // "xy" without "\n"
  EXPECT_FALSE(reader.SkipLine());
}

// A source of `total` bytes ('x'), or without end, handed out at most
// `chunk` bytes per read; counts what it handed out.
class CountingSource final : public Reader {
 public:
  static constexpr uint64_t kEndless = ~uint64_t{0};
  CountingSource(uint64_t total, absl::optional<uint64_t> known_size, size_t chunk = 1000)
      : total_(total), known_size_(known_size), chunk_(chunk) {}

  absl::optional<uint64_t> KnownSize() override { return known_size_; }
  uint64_t handed_out() const { return handed_out_; }

 protected:
  absl::StatusOr<size_t> ReadSome(char* dest, size_t size) override {
    const uint64_t left = total_ == kEndless ? chunk_ : total_ - handed_out_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({size, chunk_, left}));
    std::memset(dest, 'x', n);
    handed_out_ += n;
    return n;
  }

 private:
  const uint64_t total_;
  const absl::optional<uint64_t> known_size_;
  const size_t chunk_;
  uint64_t handed_out_ = 0;
};

TEST(LimitingReaderTest, PassesUpToTheLimitAndFailsBeyondIt) {
  constexpr uint64_t kLimit = 100000;  // more than one buffer of the reader
  struct Case {
    const char* label;
    uint64_t total;
    absl::optional<uint64_t> known_size;
    bool passes;
    uint64_t most_read;  // of the source, which reads ahead a chunk at most
  };
  const Case cases[] = {
      {"empty", 0, 0, true, 0},
      {"exactly at the limit, size known", kLimit, kLimit, true, kLimit},
      {"exactly at the limit, size unknown", kLimit, absl::nullopt, true, kLimit},
      {"one byte over, size unknown", kLimit + 1, absl::nullopt, false, kLimit + 1},
      {"one byte over, size known: nothing read", kLimit + 1, kLimit + 1, false, 0},
      {"a size hint below the truth", kLimit + 1, 0, false, kLimit + 1},
      {"endless", CountingSource::kEndless, absl::nullopt, false, kLimit + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CountingSource source(c.total, c.known_size);
    std::string all;
    EXPECT_EQ(source.ReadAll(&all, kLimit), c.passes) << source.status();
    EXPECT_LE(source.handed_out(), c.most_read);
    if (c.passes) {
      EXPECT_EQ(all.size(), c.total);
      EXPECT_TRUE(source.ok());
    } else {
      EXPECT_EQ(source.status().code(), absl::StatusCode::kResourceExhausted);
      EXPECT_LE(all.size(), kLimit);
      EXPECT_EQ(source.status().message(),
                c.known_size.has_value() && *c.known_size > kLimit
                    ? "Data of 100001 bytes exceeds the limit of 100000 bytes"
                    : "Data exceeds the limit of 100000 bytes");
    }
  }
}

TEST(LimitingReaderTest, ReadsInPiecesAndKeepsTheSourcesFailure) {
  StringReader text("abcdefghij");
  LimitingReader limited(text, 10);
  char piece[4];
  std::string seen;
  while (size_t n = limited.Read(piece, sizeof(piece))) seen.append(piece, n);
  EXPECT_EQ(seen, "abcdefghij");
  EXPECT_TRUE(limited.ok());
  EXPECT_FALSE(limited.exceeded());

  FileReader missing(TempPath("missing_for_limit"));
  LimitingReader over_missing(missing, 10);
  EXPECT_EQ(over_missing.Read(piece, sizeof(piece)), 0u);
  EXPECT_FALSE(over_missing.exceeded());
  EXPECT_EQ(over_missing.status(), missing.status());
}

TEST(ReaderTest, FileReaderKnowsARegularFilesSize) {
  const std::string path = TempPath("sized");
  ASSERT_TRUE(file::SetContents(path, "12345", file::Defaults()).ok());
  FileReader sized(path);
  EXPECT_EQ(sized.KnownSize(), absl::optional<uint64_t>(5));
  // A /proc file reports 0 and yields more; the bound still holds.
  FileReader maps("/proc/self/maps");
  std::string all;
  EXPECT_FALSE(maps.ReadAll(&all, 10));
  EXPECT_EQ(maps.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_LE(all.size(), 10u);
}

TEST(ReaderTest, SkipLineTellsTheLengthPassedOver) {
  StringReader reader("abcdef\n\nxy");
  std::string line;
  bool cut = false;
  ASSERT_TRUE(reader.ReadLine(&line, 2, &cut));
  ASSERT_TRUE(cut);
  uint64_t rest = 99;
  ASSERT_TRUE(reader.SkipLine(&rest));
  EXPECT_EQ(rest, 4u);
  ASSERT_TRUE(reader.SkipLine(&rest));
  EXPECT_EQ(rest, 0u);
  ASSERT_TRUE(reader.SkipLine(&rest));
  EXPECT_EQ(rest, 2u);
  EXPECT_FALSE(reader.SkipLine(&rest));
}

// A descriptor the caller owns: a pipe's lines, then its end; a read that
// fails names the reader.
TEST(FdReaderTest, ReadsADescriptorAndKeepsItOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "one\ntwo", 7), 7);
  ::close(fds[1]);
  FdReader reader(fds[0], "the pipe");
  EXPECT_EQ(reader.KnownSize(), absl::nullopt);
  std::string line;
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(reader.ReadLine(&line));
  EXPECT_TRUE(reader.Close());
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), 0);  // still open
  ::close(fds[0]);

  const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  FdReader failing(directory, "the root");
  EXPECT_FALSE(failing.ReadLine(&line));
  EXPECT_EQ(failing.status().message(), "the root: Is a directory");
  ::close(directory);
}

TEST(ReaderTest, MissingFileStatusIsTheFileLayers) {
  auto reader = OpenReader(TempPath("missing"));
  EXPECT_EQ(reader->status().code(), absl::StatusCode::kNotFound);
  std::string all;
  EXPECT_FALSE(reader->ReadAll(&all, 1 << 20));
}

TEST(ReaderTest, ObjectNameWithoutEndpointFailsClearly) {
  unsetenv("KL_ENDPOINT");  // and --kl_endpoint is not set in this test
  auto reader = OpenReader("kl://bucket/netlist.pb.txt");
  EXPECT_FALSE(reader->ok());
  EXPECT_EQ(reader->status().code(), absl::StatusCode::kFailedPrecondition);
  auto bad = OpenReader("kl://bucket");
  EXPECT_EQ(bad->status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(WriterTest, WritesAndReadsBack) {
  const std::string path = TempPath("writer");
  {
    FileWriter writer(path);
    std::string chunk(70000, 'y');
    EXPECT_TRUE(writer.Write("head\n"));
    EXPECT_TRUE(writer.Write(chunk));
    EXPECT_TRUE(writer.Close());
    EXPECT_TRUE(writer.Close());
  }
  std::string contents;
  ASSERT_TRUE(file::GetContents(path, &contents, file::Defaults()).ok());
  EXPECT_EQ(contents.size(), 5u + 70000u);
}

// A device that refuses every byte: the open succeeds, the data fails when
// it is flushed, and Close reports that failure.
TEST(WriterTest, CloseReportsTheFailureOfTheFlush) {
  FileWriter buffered("/dev/full");
  ASSERT_TRUE(buffered.ok()) << buffered.status();
  EXPECT_TRUE(buffered.Write("fits the buffer"));
  EXPECT_FALSE(buffered.Close());
  EXPECT_EQ(buffered.status().code(), absl::StatusCode::kResourceExhausted);
  // The file layer's own text for the failed flush.
  EXPECT_EQ(buffered.status().message(), "fflush: No space left on device");
  EXPECT_FALSE(buffered.Close());  // the same result again

  // A write larger than the buffer fails at once; later calls keep that
  // first failure.
  FileWriter direct("/dev/full");
  EXPECT_FALSE(direct.Write(std::string(1 << 17, 'z')));
  const absl::Status first = direct.status();
  EXPECT_EQ(first.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(first.message(), "LocalFile::SharedWrite: No space left on device");
  EXPECT_FALSE(direct.Write("more"));
  EXPECT_FALSE(direct.Close());
  EXPECT_EQ(direct.status(), first);
}

// The names in the directory `dir`, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only Close puts the new file in place: a writer destroyed without it (as
// when an exception leaves the code that writes) leaves the file that had
// the name byte for byte, and no new file beside it, whatever it was given.
TEST(WriterTest, DestroyedWithoutCloseLeavesTheFileAsItWas) {
  const std::string dir = TempPath("destroyed");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/placement.plc";
  const std::string old_content = "# the previous placement\n0 1 2 N 0\n";
  for (const size_t size : {size_t{0}, size_t{10}, size_t{70000}, size_t{300000}}) {
    {
      std::unique_ptr<Writer> setup = OpenWriter(path);
      ASSERT_TRUE(setup->Write(old_content));
      ASSERT_TRUE(setup->Close()) << setup->status();
    }
    {
      std::unique_ptr<Writer> writer = OpenWriter(path);
      ASSERT_TRUE(writer->ok()) << writer->status();
      EXPECT_TRUE(writer->Write(std::string(size, 'n')));
    }
    std::string contents;
    ASSERT_TRUE(file::GetContents(path, &contents, file::Defaults()).ok());
    EXPECT_EQ(contents, old_content) << size << " bytes written";
    EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"placement.plc"}) << size;
  }
}

// What a writer asked of its destination.
struct DestinationCalls {
  std::string written;
  int closes = 0;
  int abandons = 0;
};

// A destination whose writes or close throw std::bad_alloc, as running out
// of memory does, and which records the calls in `*calls`.
class ThrowingWriter final : public Writer {
 public:
  enum Where { kNowhere, kWrite, kClose };
  ThrowingWriter(Where where, DestinationCalls* calls) : where_(where), calls_(calls) {}
  ~ThrowingWriter() override { AbandonInDestructor(); }

 protected:
  absl::Status WriteToDestination(absl::string_view data) override {
    if (where_ == kWrite) throw std::bad_alloc();
    calls_->written.append(data.data(), data.size());
    return absl::OkStatus();
  }
  absl::Status CloseDestination() override {
    ++calls_->closes;
    if (where_ == kClose) throw std::bad_alloc();
    return absl::OkStatus();
  }
  void AbandonDestination() override { ++calls_->abandons; }

 private:
  const Where where_;
  DestinationCalls* const calls_;
};

// An exception out of the destination (running out of memory) leaves the
// writer and reaches the caller; the destination is abandoned at once, and
// once only; the writer has failed, and a later Close says so instead of
// reporting a success. Without an exception, a closed writer is never
// abandoned, and one dropped unclosed is, once.
TEST(WriterTest, AnExceptionOrADropAbandonsTheDestination) {
  struct Case {
    std::string label;
    ThrowingWriter::Where where;
    size_t first_write;  // beyond the buffer, the write itself reaches the destination
    bool throws_at_write;
  };
  const std::vector<Case> cases = {
      {"a large write", ThrowingWriter::kWrite, 1 << 17, true},
      {"the flush at close", ThrowingWriter::kWrite, 10, false},
      {"the close", ThrowingWriter::kClose, 10, false},
  };
  for (const Case& c : cases) {
    DestinationCalls calls;
    {
      ThrowingWriter writer(c.where, &calls);
      bool thrown = false;
      try {
        writer.Write(std::string(c.first_write, 'x'));
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
      EXPECT_EQ(thrown, c.throws_at_write) << c.label;
      if (!thrown) {
        EXPECT_THROW(writer.Close(), std::bad_alloc) << c.label;
      }
      EXPECT_EQ(calls.abandons, 1) << c.label;
      EXPECT_EQ(writer.status().code(), absl::StatusCode::kResourceExhausted) << c.label;
      EXPECT_FALSE(writer.Write("more")) << c.label;
      EXPECT_FALSE(writer.Close()) << c.label;
    }
    EXPECT_EQ(calls.abandons, 1) << c.label;
    EXPECT_LE(calls.closes, 1) << c.label;
  }

  DestinationCalls closed_calls;
  {
    ThrowingWriter closed(ThrowingWriter::kNowhere, &closed_calls);
    EXPECT_TRUE(closed.Write("kept"));
    EXPECT_TRUE(closed.Close());
    EXPECT_TRUE(closed.Close());
  }
  EXPECT_EQ(closed_calls.written, "kept");
  EXPECT_EQ(closed_calls.closes, 1);
  EXPECT_EQ(closed_calls.abandons, 0);

  DestinationCalls dropped_calls;
  {
    ThrowingWriter dropped(ThrowingWriter::kNowhere, &dropped_calls);
    EXPECT_TRUE(dropped.Write(std::string(1 << 17, 'd')));
  }
  EXPECT_EQ(dropped_calls.closes, 0);
  EXPECT_EQ(dropped_calls.abandons, 1);
}

TEST(WriterTest, CloseReportsFirstFailure) {
  FileWriter writer("/nonexistent_dir_for_test/out.txt");
  EXPECT_FALSE(writer.Write("x"));
  EXPECT_FALSE(writer.Close());
  EXPECT_EQ(writer.status().code(), absl::StatusCode::kNotFound);

  CloudObjectWriter object_writer("kl://bucket/out.txt");
  EXPECT_TRUE(object_writer.Write("data"));
  EXPECT_FALSE(object_writer.Close());
  EXPECT_EQ(object_writer.status().code(), absl::StatusCode::kFailedPrecondition);  // no endpoint
}

// The reader and the writer hand on the file layer's own status: its code,
// and its text naming the canonical file name the back end opened.
TEST(FileFailureTest, ReaderAndWriterKeepTheFileLayersStatus) {
  const std::string dir = TempPath("no_such_dir");
  const std::string missing = dir + "//./missing";
  File* f = nullptr;
  const absl::Status direct = file::Open(missing, "r", &f, file::Defaults());
  ASSERT_FALSE(direct.ok());
  FileReader reader(missing);
  EXPECT_EQ(reader.status(), direct);
  EXPECT_EQ(reader.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(reader.status().message(),
            "open failed for " + dir + "/missing: No such file or directory");
  FileWriter writer(missing);
  EXPECT_EQ(writer.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(writer.status().message(),
            "open failed for " + dir + "/missing: No such file or directory");
  // A directory: the open refuses it after looking at what it opened.
  const std::string directory_name = TempPath("a_directory");
  std::filesystem::create_directories(directory_name);
  FileReader directory(directory_name);
  EXPECT_EQ(directory.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(directory.status().message(), "Open failed: Is a directory");
}

TEST(TextParseTest, MergesAndSkipsUnknownFields) {
  corvane::MetaGraphDef graph;
  StringReader first(R"(node { name: "a" input: "b" attr { key: "x" value { f: 1.5 } } })");
  ASSERT_TRUE(ParseTextMessage(first, graph.mutable_graph_def(),
                               {.allow_unknown_fields = true}).ok());
  StringReader second(R"(
    node {
      name: "b"
      experimental_debug_info { original_node_names: "q" }
      attr { key: "t" value { tensor { dtype: DT_FLOAT } } }
    })");
  ASSERT_TRUE(ParseTextMessage(second, graph.mutable_graph_def(),
                               {.allow_unknown_fields = true}).ok());
  ASSERT_EQ(graph.graph_def().node_size(), 2);
  EXPECT_EQ(graph.graph_def().node(1).name(), "b");
  EXPECT_EQ(graph.graph_def().node(1).attr().at("t").value_case(),
            corvane::AttrValue::VALUE_NOT_SET);
}

TEST(TextParseTest, ListsEveryError) {
  corvane::GraphDef graph;
  StringReader bad("node { name: 5 }\nnode { nme: \"x\" }");
  absl::Status status = ParseTextMessage(bad, &graph);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "Failed to parse text-format message of type corvane.GraphDef:\n"
            "1:14: Expected string, got: 5");
  // The tokenizer goes on after a bad escape, so each one is listed before
  // the error that stops the parse.
  StringReader escapes("node { name: \"a\\qb\\qc\" }\nnode { nme: 1 }");
  status = ParseTextMessage(escapes, &graph);
  EXPECT_EQ(status.message(),
            "Failed to parse text-format message of type corvane.GraphDef:\n"
            "1:17: Invalid escape sequence in string literal.\n"
            "1:20: Invalid escape sequence in string literal.\n"
            "2:11: Message type \"corvane.NodeDef\" has no field named \"nme\".");
}

// The parser's size limit, on a limit small enough to test: the size known
// in advance refuses at once; otherwise the text is parsed as it comes and
// refused as soon as it passes the limit, however long the source.
TEST(TextParseTest, RefusesTextBeyondTheLimit) {
  const std::string text = R"(node { name: "a" } node { name: "b" })";
  TextParseOptions options;
  options.max_size = text.size();

  corvane::GraphDef at_limit;
  StringReader exact(text);
  ASSERT_TRUE(ParseTextMessage(exact, &at_limit, options).ok());
  EXPECT_EQ(at_limit.node_size(), 2);

  corvane::GraphDef graph;
  StringReader longer(text + " ");
  absl::Status status = ParseTextMessage(longer, &graph, options);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(status.message(), absl::StrCat("Text-format message of type corvane.GraphDef too "
                                           "large: ", text.size() + 1, " bytes"));

  // Unknown size: a source without end of a valid-looking text ("x" is read
  // as the start of a field name until the limit stops it).
  options.max_size = 1 << 20;
  CountingSource endless(CountingSource::kEndless, absl::nullopt);
  status = ParseTextMessage(endless, &graph, options);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(status.message(), "Text-format message of type corvane.GraphDef too large: more "
                              "than 1048576 bytes");
  EXPECT_LE(endless.handed_out(), (1u << 20) + 1000);

  // A text that fails to parse before the limit reports its parse error.
  StringReader bad("node { name: 5 }");
  status = ParseTextMessage(bad, &graph, options);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
}

// The parse reads what it parses as it goes: a text far larger than the
// reader's buffer comes out the same as parsed whole.
TEST(TextParseTest, LargeTextAcrossManyBuffers) {
  std::string text;
  for (int i = 0; i < 20000; ++i) absl::StrAppend(&text, "node { name: \"n", i, "\" }\n");
  ASSERT_GT(text.size(), 4u << 16);
  corvane::GraphDef graph;
  StringReader reader(text);
  ASSERT_TRUE(ParseTextMessage(reader, &graph).ok());
  ASSERT_EQ(graph.node_size(), 20000);
  EXPECT_EQ(graph.node(19999).name(), "n19999");
  EXPECT_TRUE(reader.VerifyEnd());
}

}  // namespace
}  // namespace riegeli
