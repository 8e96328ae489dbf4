/*
 * Turns gRPC statuses into base::Error values. StatusError wraps a code and a description in a
 * private impl whose Message spells the code through StatusCodeName, and StatusCodeOf gets the
 * code back only when base::As finds that impl.
 */
#include "protocol/status_error.h"

namespace camdrv::protocol {
namespace {

class StatusErrorImpl final : public base::ErrorImpl {
 public:
  StatusErrorImpl(grpc::StatusCode code, std::string desc) : code_(code), desc_(std::move(desc)) {}
  std::string Message() const override {
    // For example, UNAVAILABLE with "down" gives "rpc error: code = Unavailable desc = down".
    return "rpc error: code = " + StatusCodeName(code_) + " desc = " + desc_;
  }
  std::string_view TypeName() const override { return "*status.Error"; }
  grpc::StatusCode code() const { return code_; }

 private:
  grpc::StatusCode code_;
  std::string desc_;
};

}  // namespace

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    // The spelling is "Canceled" with one l, unlike the enum name.
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: break;
  }
  // A value outside the named set, such as 42, gives "Code(42)".
  return "Code(" + std::to_string(static_cast<int>(code)) + ")";
}

base::Error StatusError(grpc::StatusCode code, std::string desc) {
  return base::Error(std::make_shared<const StatusErrorImpl>(code, std::move(desc)));
}

base::Error StatusToError(const grpc::Status& status) {
  // OK maps to the empty error, so callers can test the result as a boolean.
  if (status.ok()) return {};
  return StatusError(status.error_code(), status.error_message());
}

std::optional<grpc::StatusCode> StatusCodeOf(const base::Error& err) {
  if (const auto* s = base::As<StatusErrorImpl>(err)) return s->code();
  return std::nullopt;
}

const base::Error& EndOfStream() {
  // It is made once and never deleted, so every caller gets the same object and the reference
  // stays valid even during static destruction.
  static const auto* eof = new base::Error(base::New("EOF"));
  return *eof;
}

}  // namespace camdrv::protocol
