/*
 * Words failed gRPC calls as errors and waits out a channel's connecting phase, asking the
 * channel's call registry whether the link was closed on this side.
 */
#include "link/call.h"

#include <chrono>

namespace drivergrpc {

namespace {

// CANCELLED is spelled "Canceled", matching kConnClosing; a code outside the list reads "Unknown",
// like UNKNOWN itself.
std::string_view CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

}  // namespace

// A failed call's status in the form the platform's services log it.
utils::Error StatusError(const grpc::Status& st) {
  return utils::Errorf("rpc error: code = {} desc = {}", CodeName(st.error_code()),
                       st.error_message());
}

utils::Error CallError(const grpc::Status& st, Channel& ch) {
  // Both tests are needed: a cancelled context also gives CANCELLED, through CallGuard, while the
  // registry is still open.
  if (st.error_code() == grpc::StatusCode::CANCELLED && ch.calls.Closed()) {
    return utils::Error(std::string(kConnClosing));
  }
  return StatusError(st);
}

grpc_connectivity_state WaitSettled(Channel& ch) {
  // Passing true makes an idle channel start connecting; otherwise the loop could wait on IDLE
  // without end.
  grpc_connectivity_state s = ch.channel->GetState(true);
  while ((s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_CONNECTING) && !ch.calls.Closed()) {
    // CloseAll does not change the channel's state, so the wait runs in 200 ms slices to let the
    // loop see a close.
    ch.channel->WaitForStateChange(
        s, std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    s = ch.channel->GetState(true);
  }
  // After a close this may still be IDLE or CONNECTING.
  return s;
}

}  // namespace drivergrpc
