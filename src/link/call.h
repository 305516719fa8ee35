// The calls open on one gRPC channel, and how a failed call reads.
//
// gRPC C++ has no "close the channel" call: a channel lives while any call holds it. Every call
// made on a channel is therefore registered with that channel's call registry, and closing the
// link cancels every registered call before the channel and stub are dropped.
//
//   grpc::ClientContext cc;
//   CallGuard guard(*channel, cc, ctx);          // ctx's deadline and cancel reach the call
//   grpc::Status st = channel->stub->HealthCheck(&cc, req, &resp);
//   if (!st.ok()) return utils::Fail(CallError(st, *channel));
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_set>

#include "driver/driver.grpc.pb.h"
#include "utils/context.h"
#include "utils/error.h"

namespace drivergrpc {

using Stub = ::driver::DriverService::Stub;

// Error text of a unary call made before the first channel exists.
constexpr std::string_view kNotConnected = "驱动管理连接未建立";
// What a call on a closed channel reports (the text peers know from gRPC's own clients).
constexpr std::string_view kConnClosing =
    "rpc error: code = Canceled desc = grpc: the client connection is closing";
// What a send on an ended stream reports.
constexpr std::string_view kStreamEnded = "EOF";

// A failed call's status in the form the platform's services log it.
utils::Error StatusError(const grpc::Status& st);

// The calls open on one channel. Closing the registry cancels them all and cancels every call
// registered afterwards at once.
class CallRegistry {
 public:
  // False when the registry is already closed (the call has then been cancelled).
  bool Add(grpc::ClientContext* cc) {
    std::lock_guard lk(mu_);
    if (closed_) {
      cc->TryCancel();
      return false;
    }
    calls_.insert(cc);
    return true;
  }
  void Remove(grpc::ClientContext* cc) {
    std::lock_guard lk(mu_);
    calls_.erase(cc);
  }
  void CloseAll() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto* cc : calls_) cc->TryCancel();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<grpc::ClientContext*> calls_;
};

// One channel with its stub and its open calls.
struct Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Stub> stub;
  CallRegistry calls;
};

// A call cancelled because its channel was closed reports the closing, not a bare cancel.
utils::Error CallError(const grpc::Status& st, Channel& ch);

// Waits while the channel is idle or connecting, as a call that does not wait for a ready
// channel would; gives the state that ended the wait. A closed channel ends the wait too.
grpc_connectivity_state WaitSettled(Channel& ch);

// Registers a call for the lifetime of the guard and ties it to a context: the context's
// deadline becomes the call's deadline and cancelling the context cancels the call.
// Declare it after the ClientContext it guards.
class CallGuard {
 public:
  CallGuard(Channel& ch, grpc::ClientContext& cc, const utils::Context& ctx) : ch_(ch), cc_(cc) {
    if (auto d = ctx.Deadline()) {
      auto left = *d - utils::Clock::now();
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    registered_ = ch.calls.Add(&cc);
    stop_.emplace(ctx.StopToken(), [&cc] { cc.TryCancel(); });
  }
  ~CallGuard() {
    stop_.reset();
    if (registered_) ch_.calls.Remove(&cc_);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  Channel& ch_;
  grpc::ClientContext& cc_;
  bool registered_ = false;
  std::optional<std::stop_callback<std::function<void()>>> stop_;
};

}  // namespace drivergrpc
