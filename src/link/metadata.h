// Call metadata that identifies this driver to the driver manager on every request stream.
//
//   auto callCtx = drivergrpc::GetGrpcContext(streamCtx, "svc", "p1", "d1", "name");
//   grpc::ClientContext cc;
//   drivergrpc::ApplyOutgoingMetadata(callCtx, cc);   // serviceid=737663, projectid=7031, ...
//
// The values are hex-encoded (two lower-case digits per byte of the UTF-8 text) so that any
// text, Chinese names included, travels as a plain ASCII metadata value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/context.h"

namespace grpc {
class ClientContext;
}

namespace drivergrpc {

// Outgoing metadata: (lower-case key, value) pairs in the order they are sent.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A child of ctx carrying the four identity entries as its outgoing metadata, in place of any
// outgoing metadata ctx had.
utils::Context GetGrpcContext(const utils::Context& ctx, std::string_view serviceId,
                              std::string_view projectId, std::string_view driverId,
                              std::string_view driverName);

// The outgoing metadata of ctx, or null when it carries none.
const Metadata* OutgoingMetadata(const utils::Context& ctx);

// Adds the outgoing metadata of ctx (if any) to a call about to be made.
void ApplyOutgoingMetadata(const utils::Context& ctx, grpc::ClientContext& call);

}  // namespace drivergrpc
