// The health check of a link: a health call every driverGrpc.waitTime, retried on failure, and
// a count of the open request streams once per cycle of retries. When it returns, the link is
// given up and rebuilt.
#include <algorithm>

#include "link/client_impl.h"

namespace drivergrpc {

utils::Result<HealthCheckResponse> Client::Impl::healthRequest(const Context& ctx) {
  auto [hctx, cancel] = utils::WithTimeout(ctx, cfg.Health.RequestTime);
  HealthCheckRequest req;
  req.set_service(id.ServiceID);
  req.set_projectid(id.Project);
  req.set_driverid(id.DriverID);
  auto r = unary<HealthCheckResponse>(
      hctx, [&](Stub& s, grpc::ClientContext* cc, HealthCheckResponse* resp) {
        return s.HealthCheck(cc, req, resp);
      });
  cancel();
  return r;
}

void Client::Impl::healthCheck(const Context& ctx) {
  const int64_t retry = cfg.Health.Retry;
  // The stream count is examined once the count deadline has passed, and the deadline is set
  // retry pauses ahead. A negative retry makes no health call and puts the deadline behind the
  // clock, so every cycle counts the streams; one pause behind it is as good as any other, and
  // keeps a very negative count from running the time point off the clock's range.
  const int64_t countPeriod = std::max<int64_t>(retry, -1);
  utils::Duration w = cfg.WaitTime;
  auto logCtx = [&] { return WithGroup(logger::NewModuleContext(ctx, "健康检查")); };
  Log().InfoContext(logCtx(), "健康检查: 启动");
  auto deadline = time.Now() + w * countPeriod;
  while (!ctx.Done()) {
    w = cfg.WaitTime;
    Context hctx = logCtx();
    Log().DebugContext(hctx, "健康检查: 开始");
    bool failed = false;
    for (int64_t n = 1; n <= retry + 1; ++n) {
      auto r = healthRequest(ctx);
      if (!r) {
        // A call cut short by the link's own end is not a failure of the driver manager.
        if (ctx.Done()) break;
        if (metrics) metrics->healthFailures->Inc();
        Log().ErrorContext(logger::NewErrorContext(hctx, r.error()),
                           "健康检查: 健康检查第 {} 次错误", n);
        time.Sleep(ctx, w);
        failed = true;
        continue;
      }
      switch (r->status()) {
        case HealthCheckResponse::SERVING:
          Log().DebugContext(hctx, "健康检查: 正常");
          for (const auto& e : r->errors()) {
            // A code newer than this build has no name; its number still tells what it was.
            const std::string& name = ::driver::Error_ErrorCode_Name(e.code());
            if (name.empty()) {
              Log().ErrorContext(hctx, "健康检查: code={},错误={}", static_cast<int>(e.code()),
                                 e.message());
            } else {
              Log().ErrorContext(hctx, "健康检查: code={},错误={}", name, e.message());
            }
          }
          failed = false;
          break;
        case HealthCheckResponse::SERVICE_UNKNOWN:
          if (metrics) metrics->healthFailures->Inc();
          Log().ErrorContext(hctx, "健康检查: 服务端未找到本驱动服务");
          failed = true;
          break;
        default:  // UNKNOWN, NOT_SERVING: the driver manager is not sure yet; keep the link
          failed = false;
          break;
      }
      break;
    }
    if (ctx.Done()) break;
    if (failed) return;
    auto now = time.Now();
    if (now > deadline) {
      auto next = now + w * countPeriod;
      int32_t c = streamCount.load();
      Log().DebugContext(hctx, "健康检查: 找到流数量={}", c);
      if (c < kStreamKinds) {
        if (metrics) metrics->healthFailures->Inc();
        Log().ErrorContext(hctx, "健康检查: 找到流数量不匹配,应为={},实际为={}", kStreamKinds, c);
        return;
      }
      deadline = next;
    }
    time.Sleep(ctx, w);
  }
  Log().InfoContext(logCtx(), "健康检查: 停止");
}

}  // namespace drivergrpc
