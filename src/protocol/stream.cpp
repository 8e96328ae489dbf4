#include "protocol/stream.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "base/utf8.h"

namespace camdrv::protocol {
namespace {

constexpr const char* kUnmarshal = "grpc: failed to unmarshal the received message: ";
constexpr const char* kMalformed = "cannot parse invalid wire-format data";

// Finds the string field of d (or of a message nested in it) whose value in
// fields is not valid UTF-8 and puts its full name into name (left empty when
// there is none). False when a nested message is not well-formed wire data.
bool FindBadText(const google::protobuf::UnknownFieldSet& fields, const google::protobuf::Descriptor* d,
                 std::string* name) {
  using google::protobuf::FieldDescriptor;
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& f = fields.field(i);
    if (f.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) continue;
    const FieldDescriptor* fd = d->FindFieldByNumber(f.number());
    if (fd == nullptr) continue;
    if (fd->type() == FieldDescriptor::TYPE_STRING && !base::ValidString(f.length_delimited())) {
      *name = fd->full_name();
      return true;
    }
    if (fd->type() == FieldDescriptor::TYPE_MESSAGE) {
      google::protobuf::UnknownFieldSet inner;
      if (!inner.ParseFromString(f.length_delimited())) return false;
      if (!FindBadText(inner, fd->message_type(), name)) return false;
      if (!name->empty()) return true;
    }
  }
  return true;
}

// Why buffer did not decode as a message of type d. Only reached on the
// failure path, so reading the bytes a second time costs nothing that matters.
std::string DecodeCause(grpc::ByteBuffer* buffer, const google::protobuf::Descriptor* d) {
  google::protobuf::UnknownFieldSet fields;
  grpc::ProtoBufferReader reader(buffer);
  if (!reader.status().ok()) return reader.status().error_message();
  if (!fields.ParseFromZeroCopyStream(&reader)) return kMalformed;
  std::string name;
  if (!FindBadText(fields, d, &name) || name.empty()) return kMalformed;
  return "string field " + name + " contains invalid UTF-8";
}

}  // namespace

base::Error DecodeReceived(grpc::ByteBuffer* buffer, google::protobuf::Message* message) {
  bool ok;
  {
    grpc::ProtoBufferReader reader(buffer);
    ok = reader.status().ok() && message->ParseFromZeroCopyStream(&reader) && reader.status().ok();
  }
  base::Error err;
  if (!ok) {
    err = StatusError(grpc::StatusCode::INTERNAL, kUnmarshal + DecodeCause(buffer, message->GetDescriptor()));
  }
  buffer->Clear();
  return err;
}

}  // namespace camdrv::protocol
