// The unary platform calls that a hosted driver makes through its App.
#include "apicontext/apicontext.h"
#include "base/fmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "driver/grpc/metadata.h"
#include "driver/session/client_core.h"
#include "protocol/status_error.h"

namespace camdrv::driver {

namespace {

// One unary call on the current pass's channel with ctx as given (its
// outgoing metadata included).
template <class Call>
base::Error unary(Client::Core& core, const base::Context& ctx, Call call) {
  // Holding the shared_ptr keeps the channel object alive for this call even if the core drops it
  // meanwhile.
  std::shared_ptr<protocol::Channel> conn = core.current();
  // Between passes there is no channel; the call fails as on a closed one.
  if (!conn) return protocol::StatusError(::grpc::StatusCode::CANCELLED, protocol::kClosingDesc);
  // Outgoing metadata is built from ctx, so a token or project it carries travels with the call;
  // the lambda only picks the stub method.
  return conn->Call(ctx, drivergrpc::OutgoingMetadata(ctx),
                    [&](::grpc::ClientContext* cc) { return call(*conn, cc); });
}

// A platform answer: the call's error, else a refusal with its info text.
template <class Resp>
base::Error refusal(const Resp& resp) {
  // A false status is an error even when info is empty, giving an error with an empty message; a
  // true status ignores info.
  if (!resp.status()) return base::New(resp.info());
  return {};
}

// Shared path for calls that send the project and a JSON payload and need only success or failure;
// method picks the DriverService stub method, Event or CommandLog here.
base::Error sendRequest(Client::Core& core, const base::Context& ctx, std::string data,
                        ::grpc::Status (::driver::DriverService::Stub::*method)(
                            ::grpc::ClientContext*, const ::driver::Request&, ::driver::Response*)) {
  ::driver::Request req;
  req.set_project(core.cfg_->Project);
  req.set_data(std::move(data));
  ::driver::Response resp;
  if (base::Error e = unary(core, ctx, [&](protocol::Channel& c, ::grpc::ClientContext* cc) {
        return (c.DriverService().*method)(cc, req, &resp);
      })) {
    return e;
  }
  return refusal(resp);
}

base::Context instructContext(Client::Core& core, const base::Context& ctx) {
  // Adds the configured project as x-request-project alongside whatever ctx already carries; only
  // the instruct calls use this context.
  return apicontext::GetGrpcContext(ctx, {{"x-request-project", core.cfg_->Project}});
}

}  // namespace

base::Error Client::WriteEvent(const base::Context& ctx, const entity::Event& event) {
  // Arguments are checked before encoding, so a bad call sends nothing.
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return base::New("表、设备或事件ID为空");
  auto data = base::json::Marshal(event);
  // An encoding failure, such as a NaN value, comes back unchanged and nothing is sent.
  if (data.err) return data.err;
  return sendRequest(*core_, ctx, std::move(data.value), &::driver::DriverService::Stub::Event);
}

base::Error Client::RunLog(const base::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return base::New("流水号为空");
  auto data = base::json::Marshal(log);
  if (data.err) return data.err;
  return sendRequest(*core_, ctx, std::move(data.value), &::driver::DriverService::Stub::CommandLog);
}

base::Error Client::UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                    const std::map<std::string, base::Value>& data, const JSONDestination& result) {
  if (table.empty() || id.empty()) return base::New("表或记录id为空");
  auto text = base::json::Marshal(entity::TableData{table, id, data});
  if (text.err) return text.err;
  ::driver::Request req;
  req.set_project(core_->cfg_->Project);
  req.set_data(std::move(text.value));
  ::driver::Response resp;
  if (base::Error e = unary(*core_, ctx, [&](protocol::Channel& c, ::grpc::ClientContext* cc) {
        return c.DriverService().UpdateTableData(cc, req, &resp);
      })) {
    return e;
  }
  if (base::Error e = refusal(resp)) return e;
  // Unlike FindDevice, the result goes to the destination as is and a decoding error comes back
  // without a prefix; with no destination the result is not read at all.
  return result ? result(resp.result()) : base::Error();
}

namespace {

// The answer's result into the caller's destination. Without one the result is still read: a
// result that is empty or not JSON is a failure whoever asked.
base::Error decodeResult(const std::string& json, const JSONDestination& result) {
  base::Value ignored;
  // Without a destination the JSON is decoded into a throwaway value only to check it: "" and "{"
  // fail, while "null" passes.
  base::Error e = result ? result(json) : base::json::Unmarshal(json, &ignored);
  // The same prefix is added whether the failure came from the caller's destination or from the
  // check.
  if (e) return base::Errorf("解析请求结果错误: %v", e);
  return {};
}

}  // namespace

base::Error Client::FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                               const JSONDestination& result) {
  if (id.empty()) return base::New("设备ID为空");
  ::driver::TableDataRequest req;
  req.set_projectid(core_->cfg_->Project);
  req.set_driverid(core_->cfg_->Driver.ID);
  req.set_service(core_->cfg_->ServiceID);
  // The table is sent even when empty; only the device id is required.
  req.set_tableid(table);
  req.set_tabledataid(id);
  ::driver::Response resp;
  if (base::Error e = unary(*core_, ctx, [&](protocol::Channel& c, ::grpc::ClientContext* cc) {
        return c.DriverService().FindTableData(cc, req, &resp);
      })) {
    return e;
  }
  if (base::Error e = refusal(resp)) return e;
  return decodeResult(resp.result(), result);
}

base::Error Client::GetCommands(const base::Context& ctx, const std::string& table, const std::string& id,
                                const JSONDestination& result) {
  // The table is checked first, so a call missing both reports the table.
  if (table.empty()) return base::New("表ID为空");
  if (id.empty()) return base::New("设备ID为空");
  ::driver::RequestCommand req;
  req.set_tableid(table);
  req.set_tabledataid(id);
  ::api::Response resp;
  // Instruct calls go to InstructService with the project added to the metadata, and their answers
  // are api::Response.
  if (base::Error e = unary(*core_, instructContext(*core_, ctx), [&](protocol::Channel& c, ::grpc::ClientContext* cc) {
        return c.InstructService().GetCommands(cc, req, &resp);
      })) {
    return e;
  }
  if (base::Error e = refusal(resp)) return e;
  return decodeResult(resp.result(), result);
}

base::Error Client::UpdateCommand(const base::Context& ctx, const std::string& id,
                                  const entity::DriverInstruct& instruct) {
  if (id.empty()) return base::New("ID为空");
  auto data = base::json::Marshal(instruct);
  // Only this call wraps an encoding error in a prefix of its own.
  if (data.err) return base::Errorf("数据错误: %v", data.err);
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(std::move(data.value));
  ::api::Response resp;
  if (base::Error e = unary(*core_, instructContext(*core_, ctx), [&](protocol::Channel& c, ::grpc::ClientContext* cc) {
        return c.InstructService().Update(cc, req, &resp);
      })) {
    return e;
  }
  return refusal(resp);
}

}  // namespace camdrv::driver
