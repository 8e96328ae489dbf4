/*
 * Pins the driver and api protobuf schemas through their generated classes and descriptors. The
 * encoding tests serialise fixtures built by the Make helpers and compare Hex of the bytes with
 * expected text. The decoding tests feed Unhex of hex text to ParseFromString. EnumText is checked
 * against named and unnamed numbers of two open enumerations. The last two tests walk the
 * generated descriptor pool, so a changed field number, field type, message order or service
 * method fails here and names the message or service.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "driver/driver.grpc.pb.h"
#include "driver/driver.pb.h"
#include "protocol/enum_text.h"

namespace camdrv::protocol {
namespace {

// Each byte is written as its high nibble digit, then its low nibble digit, with single spaces
// between bytes and none at the end. For example, a byte of value 255 gives "ff", and empty input
// gives empty output.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The inverse of Hex: it reads two digits every three characters, so "ab cd" (length 5) takes i=0
// and i=3 and yields two bytes. The condition equals i < size, so empty text yields no bytes.
// std::stoi throws on a non-hex digit, which fails the test.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Sets the two fields that SchemaLayout lists for Request, numbers 1 and 4, so the encoding shows
// the gap between them.
driver::Request MakeRequest() {
  driver::Request m;
  m.set_project("p");
  m.set_data("x");
  return m;
}

// One non-default status and one repeated element, so that a nested message is written inside its
// parent.
driver::HealthCheckResponse MakeServingWithStartError() {
  driver::HealthCheckResponse m;
  m.set_status(driver::HealthCheckResponse::SERVING);
  auto* e = m.add_errors();
  e->set_code(driver::Error::Start);
  e->set_message("m");
  return m;
}

// The ids are added "b" before "a" so that the expected bytes show insertion order kept rather
// than sorted. The command uses the length constructor so its NUL byte stays; the const char*
// constructor would stop at it.
driver::BatchRunRequest MakeBatch() {
  driver::BatchRunRequest m;
  m.set_request("r");
  m.add_id("b");
  m.add_id("a");
  m.set_command(std::string("\x00\x01", 2));
  return m;
}

// A negative int32 is written sign-extended as a ten-byte varint, so the code of -1 checks that
// path.
driver::Response MakeDriverResponse() {
  driver::Response m;
  m.set_status(true);
  m.set_code(-1);
  m.set_result("{}");
  return m;
}

// 300 is above 127, so its varint takes two bytes.
api::Response MakeApiResponse() {
  api::Response m;
  m.set_info("i");
  m.set_count(300);
  return m;
}

driver::TableDataRequest MakeTableData() {
  driver::TableDataRequest m;
  m.set_projectid("p");
  m.set_tabledataid("d");
  return m;
}

// Schema is number 0 in EnumTextNamesOrNumbers and the message is empty, so both fields hold their
// proto3 defaults and neither is written.
driver::Error MakeDefaultError() {
  driver::Error m;
  m.set_code(driver::Error::Schema);
  m.set_message("");
  return m;
}

api::UpdateRequest MakeApiUpdate() {
  api::UpdateRequest m;
  m.set_id("7");
  m.set_data("{\"status\":1}");
  return m;
}

driver::HttpProxyRequest MakeProxy() {
  driver::HttpProxyRequest m;
  m.set_type("t");
  m.set_headers("{}");
  return m;
}

// name labels a failed case; encoded is filled once, when the case vector is built.
struct EncodingCase {
  const char* name;
  std::string encoded;
  std::string want_hex;
};

// Byte-exact encodings: field numbers, wire types, default suppression, the
// gap in Request's numbering, repeated order and negative int32 varints.
TEST(MessagesTest, EncodesByteForByte) {
  const std::vector<EncodingCase> cases = {
      {"Request", MakeRequest().SerializeAsString(), "0a 01 70 22 01 78"},
      {"empty Request", driver::Request().SerializeAsString(), ""},
      {"HealthCheckResponse", MakeServingWithStartError().SerializeAsString(),
       "08 01 12 05 08 01 12 01 6d"},
      {"BatchRunRequest keeps id order", MakeBatch().SerializeAsString(),
       "0a 01 72 1a 01 62 1a 01 61 2a 02 00 01"},
      {"driver Response, negative code", MakeDriverResponse().SerializeAsString(),
       "08 01 10 ff ff ff ff ff ff ff ff ff 01 2a 02 7b 7d"},
      {"api Response count", MakeApiResponse().SerializeAsString(), "1a 01 69 30 ac 02"},
      {"TableDataRequest", MakeTableData().SerializeAsString(), "0a 01 70 2a 01 64"},
      {"defaults are not written", MakeDefaultError().SerializeAsString(), ""},
      {"api UpdateRequest", MakeApiUpdate().SerializeAsString(),
       "0a 01 37 12 0c 7b 22 73 74 61 74 75 73 22 3a 31 7d"},
      {"HttpProxyRequest", MakeProxy().SerializeAsString(), "12 01 74 1a 02 7b 7d"},
  };
  for (const auto& c : cases) {
    // Streaming the name shows which case failed.
    EXPECT_EQ(Hex(c.encoded), c.want_hex) << c.name;
  }
}

TEST(MessagesTest, DecodesMissingFieldsAsDefaults) {
  driver::HealthCheckResponse health;
  // Empty input is a valid message with every field absent.
  ASSERT_TRUE(health.ParseFromString(""));
  // UNKNOWN is number 0 in the EnumTextNamesOrNumbers table, the default of an absent enum field.
  EXPECT_EQ(health.status(), driver::HealthCheckResponse::UNKNOWN);
  EXPECT_EQ(health.errors_size(), 0);

  driver::Error error;
  ASSERT_TRUE(error.ParseFromString(Unhex("12 01 6d")));
  // code is compared with Schema, the number-0 default, and EnumText must turn that default into
  // the schema's name rather than a number.
  EXPECT_EQ(error.code(), driver::Error::Schema);
  EXPECT_EQ(EnumText(error.code()), "Schema");

  // Numbers 2 and 3 are no fields of Request: their bytes land nowhere.
  driver::Request request;
  ASSERT_TRUE(request.ParseFromString(Unhex("12 01 61 1a 01 62 22 01 78")));
  EXPECT_EQ(request.project(), "");
  EXPECT_EQ(request.data(), "x");

  driver::BatchRunRequest batch;
  // No id element is present, so the repeated field stays empty.
  ASSERT_TRUE(batch.ParseFromString(Unhex("0a 01 72")));
  EXPECT_EQ(batch.id_size(), 0);
}

TEST(MessagesTest, KeepsUnknownEnumerationNumbers) {
  struct Case {
    const char* wire;
    int want;
  };
  // Each case pairs the wire text with the number the field must hold after parsing.
  for (const Case& c : std::vector<Case>{{"08 09", 9},
                                         {"08 ff ff ff ff ff ff ff ff ff 01", -1},
                                         {"08 06", 6}}) {
    driver::Error error;
    ASSERT_TRUE(error.ParseFromString(Unhex(c.wire))) << c.wire;
    // The open enumeration keeps a number it does not name in the field itself.
    EXPECT_EQ(static_cast<int>(error.code()), c.want) << c.wire;
    // The number survives a round trip unchanged.
    EXPECT_EQ(Hex(error.SerializeAsString()), c.wire);
  }

  driver::HealthCheckResponse health;
  ASSERT_TRUE(health.ParseFromString(Unhex("08 07")));
  EXPECT_EQ(static_cast<int>(health.status()), 7);
  // An unnamed number prints as its decimal value.
  EXPECT_EQ(EnumText(health.status()), "7");
}

TEST(MessagesTest, EnumTextNamesOrNumbers) {
  struct Case {
    int number;
    const char* error_code;
    const char* serving_status;
  };
  // Each row gives a number, its expected ErrorCode text and its expected ServingStatus text.
  // ErrorCode names 0 to 6 and ServingStatus names 0 to 3, so 4 gives "BatchRun" and "4". The
  // int32 extremes check the sign and the full width.
  const std::vector<Case> cases = {
      {0, "Schema", "UNKNOWN"},   {1, "Start", "SERVING"},      {2, "Run", "NOT_SERVING"},
      {3, "Write", "SERVICE_UNKNOWN"}, {4, "BatchRun", "4"},     {5, "Debug", "5"},
      {6, "Health", "6"},         {9, "9", "9"},                {-1, "-1", "-1"},
      {INT32_MIN, "-2147483648", "-2147483648"}, {INT32_MAX, "2147483647", "2147483647"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnumText(static_cast<driver::Error_ErrorCode>(c.number)), c.error_code) << c.number;
    EXPECT_EQ(EnumText(static_cast<driver::HealthCheckResponse_ServingStatus>(c.number)),
              c.serving_status)
        << c.number;
  }
}

TEST(MessagesTest, RejectsMalformedInput) {
  const std::vector<std::string> bad = {
      Unhex("0a 05 61"),  // length runs past the end
      Unhex("0a 01 ff"),  // request is not valid UTF-8
      Unhex("0f"),        // wire type 7 does not exist
  };
  for (const auto& bytes : bad) {
    // SchemaRequest is used because its field 1 is a string, which is the field where protobuf
    // checks UTF-8.
    driver::SchemaRequest m;
    EXPECT_FALSE(m.ParseFromString(bytes)) << Hex(bytes);
  }
  // Bytes fields take any bytes.
  driver::StartRequest start;
  EXPECT_TRUE(start.ParseFromString(Unhex("12 01 ff")));
  EXPECT_EQ(start.config(), "\xff");
}

// Every message's fields as "name=number:type", with "*" for repeated, in
// declaration order, so a wrong number or type in the schema shows here.
std::string FieldLayout(const google::protobuf::Descriptor* d) {
  // Builds one entry per field as name, number, an optional "*" for repeated, then the type.
  // Message and enum types use their full name and scalars their type name, as in
  // "errors=2:*driver.Error" or "id=1:string".
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (!out.empty()) out += " ";
    out += f->name() + "=" + std::to_string(f->number()) + ":" +
           (f->is_repeated() ? "*" : "") +
           (f->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE ||
                    f->type() == google::protobuf::FieldDescriptor::TYPE_ENUM
                ? (f->type() == google::protobuf::FieldDescriptor::TYPE_ENUM
                       ? f->enum_type()->full_name()
                       : f->message_type()->full_name())
                : std::string(f->type_name()));
    // The JSON name is shown only where it differs from the field name.
    if (f->json_name() != f->name()) out += "(json " + f->json_name() + ")";
  }
  return out;
}

TEST(MessagesTest, SchemaLayout) {
  // The generated pool holds the descriptors of every generated file linked into the test.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"api.TokenRequest", "ak=1:string sk=2:string"},
      {"api.TokenResponse", "tokenType=1:string expiresAt=2:int64 accessToken=3:string"},
      {"api.EmptyRequest", ""},
      {"api.QueryRequest", "query=1:bytes"},
      {"api.GetOrDeleteRequest", "id=1:string"},
      {"api.GetRequestName", "name=1:string"},
      {"api.UpdateRequest", "id=1:string data=2:bytes"},
      {"api.UpdateFilter", "query=1:bytes data=2:bytes"},
      {"api.CreateRequest", "data=1:bytes"},
      {"api.Response",
       "status=1:bool code=2:int32 info=3:string detail=4:string result=5:bytes count=6:int64"},
      {"driver.UpdateRequest", "id=1:string data=2:bytes"},
      {"driver.Response", "status=1:bool code=2:int32 info=3:string detail=4:string result=5:bytes"},
      {"driver.HealthCheckRequest", "service=1:string projectId=2:string driverId=3:string"},
      {"driver.HealthCheckResponse",
       "status=1:driver.HealthCheckResponse.ServingStatus errors=2:*driver.Error"},
      {"driver.Error", "code=1:driver.Error.ErrorCode message=2:string"},
      {"driver.Request", "project=1:string data=4:bytes"},
      {"driver.TableDataRequest",
       "projectId=1:string service=2:string driverId=3:string tableId=4:string "
       "tableDataId=5:string"},
      {"driver.UpdateDeviceRequest", "request=1:string tableId=2:string data=3:bytes"},
      {"driver.UpdateDeviceResult",
       "request=1:string status=2:bool code=3:int32 info=4:string detail=5:string "
       "result=6:bytes"},
      {"driver.SchemaRequest", "request=1:string locale=2:string"},
      {"driver.SchemaResult", "request=1:string message=2:bytes"},
      {"driver.StartRequest", "request=1:string config=2:bytes"},
      {"driver.StartResult", "request=1:string message=2:bytes"},
      {"driver.RunRequest",
       "request=1:string tableId=2:string id=3:string serialNo=4:string command=5:bytes"},
      {"driver.RunResult", "request=1:string message=2:bytes"},
      {"driver.BatchRunRequest",
       "request=1:string tableId=2:string id=3:*string serialNo=4:string command=5:bytes"},
      {"driver.BatchRunResult", "request=1:string message=2:bytes"},
      {"driver.Debug", "request=1:string data=2:bytes"},
      {"driver.HttpProxyRequest", "request=1:string type=2:string headers=3:bytes data=4:bytes"},
      {"driver.HttpProxyResult", "request=1:string data=2:bytes"},
      {"driver.ClientHttpProxyRequest",
       "projectId=1:string type=2:string groupId=3:string headers=4:bytes data=5:bytes"},
      {"driver.RequestCommand", "tableId=1:string tableDataId=2:string"},
  };
  const auto* api_file = pool->FindFileByName("api/api.proto");
  const auto* driver_file = pool->FindFileByName("driver/driver.proto");
  ASSERT_NE(api_file, nullptr);
  ASSERT_NE(driver_file, nullptr);
  // The total count must match first, so that an added or removed message fails before the
  // per-index checks.
  ASSERT_EQ(api_file->message_type_count() + driver_file->message_type_count(),
            static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    // The first ten entries of want are the api messages, so index 10 splits the two files. Adding
    // an api message means changing both want and this 10.
    const auto* d = i < 10 ? api_file->message_type(static_cast<int>(i))
                           : driver_file->message_type(static_cast<int>(i - 10));
    // Message order is checked too, because want is matched by position.
    EXPECT_EQ(d->full_name(), want[i].first) << "message order";
    EXPECT_EQ(FieldLayout(d), want[i].second) << want[i].first;
  }
}

// Builds one line per method as Name(input)output, with "stream " before the input type for client
// streaming and before the output type for server streaming, as in
// "Event(driver.Request)driver.Response".
std::string MethodTable(const google::protobuf::ServiceDescriptor* s) {
  std::string out;
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    out += m->name() + "(" + (m->client_streaming() ? "stream " : "") +
           m->input_type()->full_name() + ")" + (m->server_streaming() ? "stream " : "") +
           m->output_type()->full_name() + "\n";
  }
  return out;
}

TEST(MessagesTest, ServiceMethods) {
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("driver/driver.proto");
  ASSERT_NE(file, nullptr);
  // Five services are expected, and want must list them in declaration order because it is matched
  // by index.
  ASSERT_EQ(file->service_count(), 5);
  // The three CRUD services share these six methods; the two cron services append crud_many to
  // them.
  const std::string crud_head =
      "Query(api.QueryRequest)api.Response\n"
      "Get(api.GetOrDeleteRequest)api.Response\n"
      "Delete(api.GetOrDeleteRequest)api.Response\n"
      "Update(api.UpdateRequest)api.Response\n"
      "Replace(api.UpdateRequest)api.Response\n"
      "Create(api.CreateRequest)api.Response\n";
  const std::string crud_many =
      "CreateMany(api.CreateRequest)api.Response\n"
      "DeleteMany(api.QueryRequest)api.Response\n";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"driver.DriverService",
       "HealthCheck(driver.HealthCheckRequest)driver.HealthCheckResponse\n"
       "Event(driver.Request)driver.Response\n"
       "CommandLog(driver.Request)driver.Response\n"
       "UpdateTableData(driver.Request)driver.Response\n"
       "FindTableData(driver.TableDataRequest)driver.Response\n"
       "SchemaStream(stream driver.SchemaResult)stream driver.SchemaRequest\n"
       "StartStream(stream driver.StartResult)stream driver.StartRequest\n"
       "RunStream(stream driver.RunResult)stream driver.RunRequest\n"
       "WriteTagStream(stream driver.RunResult)stream driver.RunRequest\n"
       "BatchRunStream(stream driver.BatchRunResult)stream driver.BatchRunRequest\n"
       "DebugStream(stream driver.Debug)stream driver.Debug\n"
       "HttpProxyStream(stream driver.HttpProxyResult)stream driver.HttpProxyRequest\n"
       "BatchCommand(api.CreateRequest)api.Response\n"
       "ChangeCommand(api.UpdateRequest)api.Response\n"
       "HttpProxy(driver.ClientHttpProxyRequest)api.Response\n"
       "WriteTag(api.CreateRequest)api.Response\n"
       "BatchWriteTag(api.CreateRequest)api.Response\n"},
      {"driver.DriverInstructService",
       "GetCommands(driver.RequestCommand)api.Response\n"
       "Update(api.UpdateRequest)api.Response\n"},
      {"driver.DriverInstanceService", crud_head},
      {"driver.DriverEventCronService", crud_head + crud_many},
      {"driver.DriverInstructCronService", crud_head + crud_many},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const auto* s = file->service(static_cast<int>(i));
    EXPECT_EQ(s->full_name(), want[i].first);
    EXPECT_EQ(MethodTable(s), want[i].second) << want[i].first;
  }
  // The generated stubs call these paths.
  EXPECT_STREQ(driver::DriverService::service_full_name(), "driver.DriverService");
  EXPECT_STREQ(driver::DriverInstructService::service_full_name(), "driver.DriverInstructService");
}

}  // namespace
}  // namespace camdrv::protocol
