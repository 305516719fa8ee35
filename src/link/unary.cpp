// The driver's own calls to the platform: events, run logs, table records.
#include "link/client_impl.h"
#include "utils/json_write.h"

namespace drivergrpc {

namespace {

// The reply's status false becomes an error carrying its info text unchanged.
utils::Result<std::string> Reply(utils::Result<Response> r) {
  // A failed call passes its own error on as it is, so callers see one error type whether the call
  // or the platform failed.
  if (!r) return std::unexpected(r.error());
  if (!r->status()) return utils::Fail(r->info());
  // r is taken by value, so the result text can be moved out of the reply instead of copied.
  return std::move(*r->mutable_result());
}

}  // namespace

// Sends the event as JSON in the request's data field, next to the project. The platform's result
// text is dropped; the caller learns only success or the error.
utils::Result<void> Client::WriteEvent(const Context& ctx, const entity::Event& e) {
  // One empty field is enough to fail here, before anything is encoded or sent.
  if (e.Table.empty() || e.ID.empty() || e.EventID.empty()) {
    return utils::Fail("表、设备或事件ID为空");
  }
  auto data = json::Encode(e);
  if (!data) return std::unexpected(data.error());
  Request req;
  req.set_project(impl_->id.Project);
  req.set_data(std::move(*data));
  // The lambda only chooses the stub method; unary hands it the stub, call context and reply. It
  // captures req by reference, so req has to stay alive until unary returns.
  auto r = Reply(impl_->unary<Response>(ctx, [&](Stub& s, grpc::ClientContext* cc, Response* resp) {
    return s.Event(cc, req, resp);
  }));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Takes the same path as WriteEvent but goes to the CommandLog method, and only the serial number
// is required.
utils::Result<void> Client::RunLog(const Context& ctx, const entity::Log& l) {
  if (l.SerialNo.empty()) return utils::Fail("流水号为空");
  auto data = json::Encode(l);
  if (!data) return std::unexpected(data.error());
  Request req;
  req.set_project(impl_->id.Project);
  req.set_data(std::move(*data));
  auto r = Reply(impl_->unary<Response>(ctx, [&](Stub& s, grpc::ClientContext* cc, Response* resp) {
    return s.CommandLog(cc, req, resp);
  }));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Sends the record as JSON and hands the reply's result text to into. A decoder error is returned
// as it is, whereas FindDevice puts a prefix before it.
utils::Result<void> Client::UpdateTableData(const Context& ctx, const entity::TableData& data,
                                            const Decoder& into) {
  if (data.TableID.empty() || data.ID.empty()) return utils::Fail("表或记录id为空");
  auto body = json::Encode(data);
  if (!body) return std::unexpected(body.error());
  Request req;
  req.set_project(impl_->id.Project);
  req.set_data(std::move(*body));
  auto r = Reply(impl_->unary<Response>(ctx, [&](Stub& s, grpc::ClientContext* cc, Response* resp) {
    return s.UpdateTableData(cc, req, resp);
  }));
  if (!r) return std::unexpected(r.error());
  // An empty decoder means the caller doesn't want the result; the update still counts as
  // successful.
  if (into) return into(*r);
  return {};
}

// The lookup goes out in typed request fields rather than as JSON, together with the service and
// driver ids of this client. Only id is checked here; table is sent as given.
utils::Result<void> Client::FindDevice(const Context& ctx, const std::string& table,
                                       const std::string& id, const Decoder& into) {
  if (id.empty()) return utils::Fail("设备ID为空");
  TableDataRequest req;
  req.set_projectid(impl_->id.Project);
  req.set_service(impl_->id.ServiceID);
  req.set_driverid(impl_->id.DriverID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  auto r = Reply(impl_->unary<Response>(ctx, [&](Stub& s, grpc::ClientContext* cc, Response* resp) {
    return s.FindTableData(cc, req, resp);
  }));
  if (!r) return std::unexpected(r.error());
  if (into) {
    // The prefix tells a reply that could not be decoded from a call that failed, since the latter
    // has already returned above.
    if (auto d = into(*r); !d) return utils::Fail(utils::Wrap("解析请求结果错误: ", d.error()));
  }
  return {};
}

}  // namespace drivergrpc
