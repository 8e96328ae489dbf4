#include "protocol/stream.h"

#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "base/fmt.h"
#include "base/panic.h"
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

// Made before anything is thrown: turning a failed allocation into its text
// may fail the same way.
const base::Error kUnknown = base::New("unknown exception");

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

base::Error ThrownError(const std::exception_ptr& thrown) noexcept {
  try {
    std::optional<base::Panic> p = base::Recover([&] { std::rethrow_exception(thrown); });
    if (!p) return kUnknown;
    if (p->value.kind() == base::Kind::Error) return p->value.AsError();
    return base::New(base::Sprintf("%v", p->value));
  } catch (...) {
    return kUnknown;
  }
}

base::Error EncodeForSend(const google::protobuf::Message& message, int limit, grpc::ByteBuffer* out) {
  const size_t size = message.ByteSizeLong();
  if (size > static_cast<size_t>(limit)) {
    return StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                       base::Sprintf("trying to send message larger than max (%d vs. %d)", size, limit));
  }
  // One slice of the exact size, written from the sizes just computed.
  grpc::Slice slice(size);
  uint8_t* begin = const_cast<uint8_t*>(slice.begin());
  if (message.SerializeWithCachedSizesToArray(begin) != begin + size) {
    return StatusError(grpc::StatusCode::INTERNAL, "grpc: error while marshaling: Failed to serialize message");
  }
  grpc::ByteBuffer bytes(&slice, 1);
  out->Swap(&bytes);
  return {};
}

}  // namespace camdrv::protocol
