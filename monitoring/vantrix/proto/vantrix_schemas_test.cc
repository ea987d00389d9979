/*
 * Checks the wire schemas of the metrics protos: packing, required fields, field options,
 * extension numbers, unknown-field handling, defaults and registration in the generated descriptor
 * pool. Each test builds its own messages, so no state is shared and the tests may run in any
 * order. RawLines and CountLinesStartingWith turn a message into protoc --decode_raw lines and
 * count the records of one field number. That lets a test check how a repeated field is written
 * without spelling out its bytes. ExpectGolden pins the exact encodings, and ExpectMissingRequired
 * names the field path a parse is expected to report as missing.
 */
#include <initializer_list>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/proto/bucketer.pb.h"
#include "monitoring/vantrix/proto/distribution.pb.h"
#include "monitoring/vantrix/proto/exemplar_extensions.pb.h"
#include "monitoring/vantrix/proto/vantrix.pb.h"
#include "monitoring/vantrix/proto/vantrix_announcement.pb.h"
#include "monitoring/vantrix/proto/vantrix_service_objects.pb.h"
#include "monitoring/vantrix/proto/visibility.pb.h"
#include "proto_compare/annotation.pb.h"
#include "schemas/schema_test_util.h"

namespace monitoring::vantrix {
namespace {

using identity_schemas::ExpectGolden;
using identity_schemas::ExpectMissingRequired;
using identity_schemas::Hex;
using identity_schemas::ProtocDecodeRaw;
using ::testing::HasSubstr;

// The lines of protoc --decode_raw for `message`, serialised partially.
std::vector<std::string> RawLines(const google::protobuf::MessageLite& message) {
  // Partial serialisation lets messages that still lack required fields be decoded. If the decode
  // fails, the test is marked failed and value_or("") yields no lines instead of aborting.
  absl::StatusOr<std::string> raw = ProtocDecodeRaw(message.SerializePartialAsString());
  EXPECT_TRUE(raw.ok()) << raw.status();
  // SkipEmpty drops the empty piece after the final newline, so the vector holds only real output
  // lines.
  return absl::StrSplit(raw.value_or(""), '\n', absl::SkipEmpty());
}

// With a prefix such as "4: " this counts top-level records of field 4, because nested lines are
// indented. Two unpacked values give 2, while a packed field would give a single record.
int CountLinesStartingWith(const std::vector<std::string>& lines, absl::string_view start) {
  int n = 0;
  for (const std::string& line : lines) n += absl::StartsWith(line, start) ? 1 : 0;
  return n;
}

// The expected lines show bucket as one record of field 9, so it is packed, while each lower bound
// is its own field-6 record inside the bucketer (field 16). The records appear in field-number
// order.
TEST(DistributionSchemaTest, PackedBucketsAndOneRecordPerLowerBound) {
  DistributionProto distribution;
  distribution.set_count(3);
  distribution.set_mean(1);
  distribution.set_sum_of_squared_deviation(0.5);
  distribution.add_bucket(1);
  distribution.add_bucket(-2);
  distribution.add_bucket(3);
  BucketerProto* bucketer = distribution.mutable_bucketer();
  bucketer->set_num_finite_buckets(2);
  bucketer->add_lower_bounds(1.5);
  bucketer->add_lower_bounds(2.5);
  EXPECT_THAT(RawLines(distribution),
              testing::ElementsAre("1: 3", "2: 0x3ff0000000000000", "3: 0x3fe0000000000000",
                                   "9: \"\\002\\003\\006\"", "16 {", "  3: 2",
                                   "  6: 0x3ff8000000000000", "  6: 0x4004000000000000", "}"));
  // Every required field is set here, including the bucketer's num_finite_buckets.
  EXPECT_TRUE(distribution.IsInitialized());
  // scale_factor was never set, so this reads the declared default of 1.
  EXPECT_DOUBLE_EQ(bucketer->scale_factor(), 1);
}

// Builds the required fields up one at a time. Each step shows which missing field, at which
// nesting level, makes the whole distribution uninitialised.
TEST(DistributionSchemaTest, RequiredStatisticsAndExemplarValues) {
  DistributionProto distribution;
  distribution.set_count(1);
  distribution.set_mean(1);
  DistributionProto parsed;
  ExpectMissingRequired(parsed, distribution.SerializePartialAsString(),
                        "sum_of_squared_deviation");
  distribution.set_sum_of_squared_deviation(0);
  EXPECT_TRUE(distribution.IsInitialized());
  distribution.add_exemplar()->set_timestamp(5);
  EXPECT_FALSE(distribution.IsInitialized());
  distribution.mutable_exemplar(0)->set_value(2.5);
  EXPECT_TRUE(distribution.IsInitialized());
  // mutable_bucketer alone makes the submessage present, so its missing num_finite_buckets now
  // counts against the distribution.
  distribution.mutable_bucketer();
  EXPECT_FALSE(distribution.IsInitialized());  // num_finite_buckets missing
}

TEST(DistributionSchemaTest, OptionsAreKept) {
  const google::protobuf::Descriptor* distribution = DistributionProto::descriptor();
  EXPECT_EQ(distribution->file()->options().GetExtension(proto_compare::file_vetting_status),
            "latest");
  const google::protobuf::FieldDescriptor* bucket = distribution->FindFieldByName("bucket");
  EXPECT_TRUE(bucket->is_packed());
  EXPECT_EQ(bucket->options().GetExtension(visibility), PUBLIC);
  // The redaction option on bucket caps printed values at 200.
  EXPECT_EQ(bucket->options().GetExtension(proto_compare::redaction).max_repeated_values(), 200);
  EXPECT_EQ(distribution->FindFieldByName("max_buckets")->options().GetExtension(visibility),
            INTERNAL);
  EXPECT_TRUE(distribution->FindFieldByName("exemplar")
                  ->options()
                  .GetExtension(proto_compare::redaction)
                  .omit_entirely());
  const google::protobuf::FieldDescriptor* lower_bounds =
      BucketerProto::descriptor()->FindFieldByName("lower_bounds");
  EXPECT_FALSE(lower_bounds->is_packed());
  EXPECT_EQ(lower_bounds->options().GetExtension(visibility), PUBLIC);
  // Declaration order, not number order.
  const google::protobuf::Descriptor* bucketer = BucketerProto::descriptor();
  // field(i) indexes declaration order, so this holds whatever numbers the two fields carry.
  EXPECT_EQ(bucketer->field(3)->name(), "scale_factor");
  EXPECT_EQ(bucketer->field(4)->name(), "offset");
}

// The three attachments of an exemplar, in field-number order, against
// protoc's encoder and decoder.
TEST(ExemplarExtensionsSchemaTest, TraceTextAndAnyAttachments) {
  // ExpectGolden compares text format, serialised bytes and decode_raw output, and also names the
  // .proto file. Extensions are written by field number (100000, 12093918, 96715578), not in the
  // order the calls above set them.
  DistributionProto::Exemplar exemplar;
  exemplar.set_value(2);
  exemplar.set_timestamp(2500000);
  google::protobuf::Any* any = exemplar.AddExtension(monitoring::vantrix::any);
  any->set_type_url("x");
  any->set_value("y");
  TraceRecordID* trace = exemplar.MutableExtension(tracerecord_id);
  // The raw output prints span_id and trace_id in 0x form, which decode_raw uses for 64-bit
  // fixed-width fields.
  trace->set_span_id(5);
  trace->set_trace_id(255);
  exemplar.SetExtension(distribution_exemplar_string, "abc");
  ExpectGolden(exemplar,
               {.text = "value: 2\n"
                        "timestamp: 2500000\n"
                        "[monitoring.vantrix.distribution_exemplar_string]: \"abc\"\n"
                        "[monitoring.vantrix.tracerecord_id] {\n"
                        "  span_id: 5\n"
                        "  trace_id: 255\n"
                        "}\n"
                        "[monitoring.vantrix.any] {\n"
                        "  type_url: \"x\"\n"
                        "  value: \"y\"\n"
                        "}\n",
                .bytes = Hex("09 00 00 00 00 00 00 00 40"
                             "10 a0 cb 98 01"
                             "82 ea 30 03 61 62 63"
                             "f2 9d 91 2e 12 09 05 00 00 00 00 00 00 00 11 ff 00 00 00 00 00 00 00"
                             "d2 b3 f8 f0 02 06 0a 01 78 12 01 79"),
                .raw = "1: 0x4000000000000000\n"
                       "2: 2500000\n"
                       "100000: \"abc\"\n"
                       "12093918 {\n"
                       "  1: 0x0000000000000005\n"
                       "  2: 0x00000000000000ff\n"
                       "}\n"
                       "96715578 {\n"
                       "  1: \"x\"\n"
                       "  2: \"y\"\n"
                       "}\n",
                .proto_file = "monitoring/vantrix/proto/exemplar_extensions.proto"});
}

// Setting only span_id leaves the required trace_id missing, so both the exemplar and its
// enclosing distribution fail. The reported path names the extension in parentheses.
TEST(ExemplarExtensionsSchemaTest, TraceIdsAreRequired) {
  DistributionProto distribution;
  distribution.set_count(1);
  distribution.set_mean(1);
  distribution.set_sum_of_squared_deviation(0);
  DistributionProto::Exemplar* exemplar = distribution.add_exemplar();
  exemplar->set_value(1);
  exemplar->MutableExtension(tracerecord_id)->set_span_id(5);
  EXPECT_FALSE(exemplar->IsInitialized());
  EXPECT_FALSE(distribution.IsInitialized());
  DistributionProto parsed;
  ExpectMissingRequired(parsed, distribution.SerializePartialAsString(),
                        "exemplar[0].(monitoring.vantrix.tracerecord_id).trace_id");
  exemplar->MutableExtension(tracerecord_id)->set_trace_id(6);
  EXPECT_TRUE(distribution.IsInitialized());
  TraceRecordID ids;
  // The bytes given carry only a trace_id, so the missing-field report shows that span_id is
  // required as well.
  ExpectMissingRequired(ids, Hex("11 06 00 00 00 00 00 00 00"), "span_id");
}

// The text attachment keeps any bytes: parsing does not check UTF-8.
TEST(ExemplarExtensionsSchemaTest, TextIsNotCheckedForUtf8) {
  const std::string bytes = Hex("09 00 00 00 00 00 00 f0 3f 82 ea 30 02 ff fe");
  DistributionProto::Exemplar exemplar;
  ASSERT_TRUE(exemplar.ParseFromString(bytes));
  EXPECT_EQ(exemplar.GetExtension(distribution_exemplar_string), "\xff\xfe");
  // Re-serialising reproduces the input exactly, so the parse neither dropped nor altered the
  // bytes.
  EXPECT_EQ(exemplar.SerializeAsString(), bytes);
}

// Unset fields read their declared defaults while has_ stays false, and nothing at all is
// serialised. The message type is also marked deprecated.
TEST(ServiceObjectsSchemaTest, DefaultMonitorRequestReadsDefaultsAndWritesNothing) {
  MonitorRequest request;
  EXPECT_EQ(request.poll_period_ms(), 60000);
  EXPECT_EQ(request.num_events(), 1);
  EXPECT_EQ(request.soft_response_size_limit(), 1048576);
  EXPECT_FALSE(request.timestamps());
  EXPECT_FALSE(request.has_poll_period_ms());
  EXPECT_FALSE(request.has_num_events());
  EXPECT_FALSE(request.has_soft_response_size_limit());
  EXPECT_EQ(request.ByteSizeLong(), 0u);
  EXPECT_EQ(request.SerializeAsString(), "");
  EXPECT_TRUE(MonitorRequest::descriptor()->options().deprecated());
}

// Declared 7, 6, 5; written by number.
TEST(ServiceObjectsSchemaTest, MonitorRequestIsWrittenInNumberOrder) {
  // The fields are set in an order that matches neither declaration nor number; the output follows
  // number order: query 5, root 6, num_events 7.
  MonitorRequest request;
  request.set_num_events(3);
  request.set_root("r");
  request.add_query()->set_pattern("/p");
  ExpectGolden(request, {.text = "query {\n  pattern: \"/p\"\n}\nroot: \"r\"\nnum_events: 3\n",
                         .bytes = Hex("2a 04 0a 02 2f 70 32 01 72 38 03"),
                         .raw = "5 {\n  1: \"/p\"\n}\n6: \"r\"\n7: 3\n"});
  // A query without its pattern fails the parse, and the reported path includes the repeated
  // index.
  MonitorRequest incomplete;
  incomplete.add_query();
  MonitorRequest parsed;
  ExpectMissingRequired(parsed, incomplete.SerializePartialAsString(), "query[0].pattern");
}

TEST(ServiceObjectsSchemaTest, RequiredFields) {
  WatchRootRequest watch;
  // Empty input lacks root_name, so root_name is required.
  ExpectMissingRequired(watch, "", "root_name");
  MonitorEvent event;
  ExpectMissingRequired(event, Hex("18 01"), "timestamp_micros");  // birth_timestamp_micros only
  GetRootListResponse list;
  list.add_root();
  // A list holding one default RootDescriptor is initialised exactly when that descriptor is, so
  // the list adds no required field of its own.
  EXPECT_EQ(list.IsInitialized(), RootDescriptor().IsInitialized());
  RootInfo info;  // monitoring::vantrix::RootInfo, the collector's record
  info.set_root_id(7);
  info.set_version(2);
  info.add_metric_name("/a");
  // The fixed bytes pin RootInfo's field numbers and wire types; using_collection_api defaults to
  // false.
  EXPECT_EQ(info.SerializeAsString(), Hex("09 07 00 00 00 00 00 00 00 1a 02 2f 61 80 01 02"));
  EXPECT_FALSE(info.using_collection_api());
}

// Messages without fields keep what they do not know.
TEST(ServiceObjectsSchemaTest, EmptyMessagesKeepUnknownFields) {
  for (google::protobuf::Message* message :
       std::initializer_list<google::protobuf::Message*>{
           new MonitorResponse, new GetRootListRequest, new WatchRootResponse,
           new InitiateCollectionRequest, new InitiateCollectionResponse}) {
    // The messages are created raw in the list and taken over here, so each is deleted at the end
    // of its own iteration.
    std::unique_ptr<google::protobuf::Message> owned(message);
    EXPECT_EQ(message->GetDescriptor()->field_count(), 0);
    // With no declared fields, the given bytes are all unknown fields and must be written back
    // unchanged.
    identity_schemas::ExpectRewritten(*message, Hex("08 05 12 01 61"), Hex("08 05 12 01 61"));
  }
}

// A name alone is not enough, a present type_descriptor needs its value_type, and every annotation
// needs a name.
TEST(VantrixSchemaTest, MetricDefinitionRequiresItsTypeAndAnnotationNames) {
  MetricDefinition definition;
  definition.set_name("/m");
  EXPECT_FALSE(definition.IsInitialized());
  definition.mutable_type_descriptor();
  EXPECT_FALSE(definition.IsInitialized());
  definition.mutable_type_descriptor()->set_value_type(Types::VALUETYPE_INT64);
  EXPECT_TRUE(definition.IsInitialized());
  definition.add_annotation()->set_value("v");
  EXPECT_FALSE(definition.IsInitialized());
  definition.mutable_annotation(0)->set_name("UNIT");
  EXPECT_TRUE(definition.IsInitialized());
}

TEST(VantrixSchemaTest, RepeatedScalarsAreNotPacked) {
  MetricDefinition definition;
  definition.add_field_type(Types::FIELDTYPE_STRING);
  definition.add_field_type(Types::FIELDTYPE_BOOL);
  StreamDefinition stream;
  stream.add_int_field_values(7);
  stream.add_int_field_values(8);
  stream.add_boolean_field_values(true);
  stream.add_boolean_field_values(false);
  // The fixed bytes pin field_type's encoding.
  EXPECT_EQ(definition.SerializePartialAsString(), Hex("20 01 20 03"));
  const std::vector<std::string> lines = RawLines(stream);
  // Each int and bool value is its own record of field 4 or 5, so neither field is packed.
  EXPECT_EQ(CountLinesStartingWith(lines, "4: "), 2);
  EXPECT_EQ(CountLinesStartingWith(lines, "5: "), 2);
}

TEST(VantrixSchemaTest, UnknownEnumNumbersStayUnknownFields) {
  MetricDefinition definition;
  // field_type 7 (no such value), then field_type 2.
  ASSERT_TRUE(definition.ParsePartialFromString(Hex("20 07 20 02")));
  // The out-of-range value is kept out of the repeated field and stored as an unknown field
  // instead.
  ASSERT_EQ(definition.field_type_size(), 1);
  EXPECT_EQ(definition.field_type(0), Types::FIELDTYPE_INT);
  EXPECT_EQ(definition.GetReflection()->GetUnknownFields(definition).field_count(), 1);
  // Known fields first, then the unknown one.
  EXPECT_EQ(definition.SerializePartialAsString(), Hex("20 02 20 07"));
  Types::ValueTypeDescriptor descriptor;
  ASSERT_TRUE(descriptor.ParsePartialFromString(Hex("08 03")));  // no value 3
  // For a singular enum field, an unknown number leaves the field unset.
  EXPECT_FALSE(descriptor.has_value_type());
}

TEST(VantrixSchemaTest, StreamValueChecksItsStreamDefinition) {
  StreamValue value;
  value.set_stream_index(1);
  value.mutable_stream_definition()->add_string_field_values("x");
  StreamValue parsed;
  // A present stream_definition must carry metric_index, even when other values are set in it.
  ExpectMissingRequired(parsed, value.SerializePartialAsString(),
                        "stream_definition.metric_index");
  // A cell's export: int64_value (and timestamp) only; partial serialisation.
  StreamValue cell_export;
  cell_export.set_int64_value(42);
  cell_export.set_timestamp(7);
  // A cell export sets neither stream_index nor stream_definition, so it can only be serialised
  // partially.
  EXPECT_FALSE(cell_export.IsInitialized());
  EXPECT_EQ(cell_export.SerializePartialAsString(), Hex("18 07 28 2a"));
}

// protobuf 3.21 keeps both options but generates an eager field for the
// lazy one, and for the cord a string field whose accessors are private:
// TypedMessage.message is reached through reflection.
TEST(VantrixSchemaTest, LazyAndCordOptionsAreKept) {
  const google::protobuf::FieldDescriptor* definition =
      StreamValue::descriptor()->FindFieldByName("stream_definition");
  // The lazy option can be read from the descriptor, and the round trip below shows the field
  // still parses normally.
  EXPECT_TRUE(definition->options().lazy());
  StreamValue value;
  value.mutable_stream_definition()->set_metric_index(3);
  value.set_stream_index(1);
  StreamValue parsed;
  ASSERT_TRUE(parsed.ParseFromString(value.SerializeAsString()));
  EXPECT_EQ(parsed.stream_definition().metric_index(), 3);

  const google::protobuf::FieldDescriptor* message =
      TypedMessage::descriptor()->FindFieldByName("message");
  EXPECT_EQ(message->options().ctype(), google::protobuf::FieldOptions::CORD);
  TypedMessage typed;
  // The length-3 constructor keeps the embedded NUL, which a plain C-string conversion would cut
  // off.
  typed.GetReflection()->SetString(&typed, message, std::string("a\0b", 3));
  EXPECT_EQ(typed.SerializePartialAsString(), Hex("42 03 61 00 62"));
  TypedMessage typed_parsed;
  ASSERT_TRUE(typed_parsed.ParseFromString(typed.SerializeAsString()));
  // Reading back through reflection confirms that the NUL and every byte after it survive the
  // round trip.
  EXPECT_EQ(typed_parsed.GetReflection()->GetString(typed_parsed, message), std::string("a\0b", 3));
}

TEST(AnnouncementSchemaTest, PortsUnpackedHostnameRequiredLabelsKeepEveryValue) {
  VantrixAnnouncement announcement;
  announcement.set_birth_timestamp(1);
  announcement.add_rpcserver_port(80);
  announcement.add_rpcserver_port(443);
  // rpcserver_port writes one record per port, so it is unpacked; root defaults to empty.
  EXPECT_EQ(CountLinesStartingWith(RawLines(announcement), "3: "), 2);
  EXPECT_EQ(announcement.root(), "");
  VantrixAnnouncement parsed;
  ExpectMissingRequired(parsed, announcement.SerializePartialAsString(), "hostname");
  announcement.set_hostname("node7");
  VantrixAnnouncement::Label* label = announcement.add_label();
  label->set_name("x");
  label->set_string_value("s");
  label->set_int64_value(5);
  label->set_bool_value(true);
  // All three value fields of a label stay set together, which the round trip below checks after
  // parsing.
  ASSERT_TRUE(announcement.IsInitialized());
  VantrixAnnouncement round_trip;
  ASSERT_TRUE(round_trip.ParseFromString(announcement.SerializeAsString()));
  ASSERT_EQ(round_trip.label_size(), 1);
  EXPECT_EQ(round_trip.label(0).string_value(), "s");
  EXPECT_EQ(round_trip.label(0).int64_value(), 5);
  EXPECT_TRUE(round_trip.label(0).bool_value());
  EXPECT_EQ(VantrixAnnouncement::descriptor()->file()->options().optimize_for(),
            google::protobuf::FileOptions::CODE_SIZE);
}

// Linked whole: every file is in the generated pool by name.
TEST(SchemaRegistrationTest, EveryFileIsRegistered) {
  // generated_pool holds only the files linked into the test binary, which is why every schema
  // header is included above.
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* file :
       {"monitoring/vantrix/proto/vantrix.proto", "monitoring/vantrix/proto/vantrix_announcement.proto",
        "monitoring/vantrix/proto/distribution.proto", "monitoring/vantrix/proto/bucketer.proto",
        "monitoring/vantrix/proto/visibility.proto",
        "monitoring/vantrix/proto/exemplar_extensions.proto",
        "monitoring/vantrix/proto/vantrix_service_objects.proto"}) {
    EXPECT_NE(pool->FindFileByName(file), nullptr) << file;
  }
  for (const char* extension :
       {"monitoring.vantrix.enum_visibility", "monitoring.vantrix.tracerecord_id",
        "monitoring.vantrix.distribution_exemplar_string", "monitoring.vantrix.any"}) {
    EXPECT_NE(pool->FindExtensionByName(extension), nullptr) << extension;
  }
  // Found by the extendee and number, as the parser looks them up.
  for (int number : {12093918, 100000, 96715578}) {
    // The parser finds extensions by extendee and number, so each number must resolve on Exemplar
    // and not only by name.
    EXPECT_NE(pool->FindExtensionByNumber(DistributionProto::Exemplar::descriptor(), number),
              nullptr)
        << number;
  }
}

}  // namespace
}  // namespace monitoring::vantrix
