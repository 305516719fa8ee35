/*
 * Turns the four identity texts into hex entries, hangs them on a context as one immutable shared
 * list, and later copies that list into a gRPC call.
 */
#include "link/metadata.h"

#include <grpcpp/client_context.h>

#include <memory>

#include "utils/hex.h"

namespace drivergrpc {

namespace {

const utils::ContextKey kOutgoingKey{"grpc-outgoing-metadata"};

}  // namespace

utils::Context GetGrpcContext(const utils::Context& ctx, std::string_view serviceId,
                              std::string_view projectId, std::string_view driverId,
                              std::string_view driverName) {
  // gRPC requires lower-case metadata keys on the wire.
  auto md = std::make_shared<const Metadata>(Metadata{
      {"serviceid", utils::HexEncode(serviceId)},
      {"projectid", utils::HexEncode(projectId)},
      {"driverid", utils::HexEncode(driverId)},
      {"drivername", utils::HexEncode(driverName)},
  });
  // Stored under exactly the pointer type that OutgoingMetadata asks for; change both together.
  return ctx.WithValue(kOutgoingKey, std::shared_ptr<const Metadata>(std::move(md)));
}

const Metadata* OutgoingMetadata(const utils::Context& ctx) {
  const auto* md = ctx.Get<std::shared_ptr<const Metadata>>(kOutgoingKey);
  // Borrowed: the list stays owned by the shared pointer stored through the context, so keep that
  // context while using it.
  return md ? md->get() : nullptr;
}

void ApplyOutgoingMetadata(const utils::Context& ctx, grpc::ClientContext& call) {
  if (const Metadata* md = OutgoingMetadata(ctx)) {
    // AddMetadata appends, so applying twice to one call would send each entry twice.
    for (const auto& [k, v] : *md) call.AddMetadata(k, v);
  }
}

}  // namespace drivergrpc
