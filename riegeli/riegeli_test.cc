#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

TEST(ReaderTest, MissingFileStatusIsTheFileLayers) {
  auto reader = OpenReader(TempPath("missing"));
  EXPECT_EQ(reader->status().code(), absl::StatusCode::kNotFound);
  std::string all;
  EXPECT_FALSE(reader->ReadAll(&all));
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

}  // namespace
}  // namespace riegeli
