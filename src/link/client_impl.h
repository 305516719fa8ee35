// The inside of the link client (client.h), shared by its files: client.cpp (dial, link loop),
// health.cpp, streams.cpp and unary.cpp.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/call.h"
#include "link/client.h"
#include "logger/logger.h"

namespace drivergrpc {

// The generated messages of the driver service.
using namespace ::driver;  // NOLINT(google-build-using-namespace)
using utils::Context;

// Handler threads for received requests, in two pools so that start, schema, debug and proxy
// requests never queue behind commands. Driver operations may block up to driverGrpc.timeout;
// requests beyond this many wait in their pool's queue. Run requests hold a command thread only
// while the driver takes them up (RunAsync); write and batch requests hold one to the end.
// Small pools: commands run on the event loop and hold no thread while they wait for a gateway,
// and the other requests are short.
constexpr int kHandlerThreads = 2;  // Start, Schema, Debug, Proxy
constexpr int kCommandThreads = 4;  // Run, Write, BatchRun
constexpr int32_t kStreamKinds = 7;

inline logger::Logger Log() { return logger::Default(); }

// One open request stream. Results are written one at a time under the send lock; once the
// receive side has ended no further write is attempted (gRPC forbids writes after the
// half-close).
template <class W, class R>
struct OpenStream {
  grpc::ClientContext cc;
  std::unique_ptr<grpc::ClientReaderWriter<W, R>> rw;
  std::mutex sendMu;
  bool ended = false;  // guarded by sendMu

  utils::Result<void> Send(const W& msg) {
    std::lock_guard lk(sendMu);
    if (ended || !rw->Write(msg)) return utils::Fail(std::string(kStreamEnded));
    return {};
  }
};

// The seven request kinds, in the order their supervisors start.
enum class Kind { Schema, Start, Run, Write, BatchRun, Debug, Proxy };

struct KindInfo {
  Kind kind;
  std::string_view module;   // log module of the stream and its requests
  std::string_view prefix;   // prefix of the stream's log messages
  std::string_view sendErr;  // logged when a result cannot be sent
};

inline constexpr KindInfo kKinds[kStreamKinds] = {
    {Kind::Schema, "Schema", "schema", "schema: 配置返回到驱动管理错误"},
    {Kind::Start, "启动驱动", "start", "start: 启动驱动结果返回到驱动管理错误"},
    {Kind::Run, "执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误"},
    {Kind::Write, "写数据点", "写数据点", "写数据点: 写数据点执行结果返回到驱动管理错误"},
    {Kind::BatchRun, "批量执行指令", "批量执行指令",
     "批量执行指令: 批量执行指令结果返回到驱动管理错误"},
    {Kind::Debug, "调试", "调试", "调试: 调试结果返回到驱动管理错误"},
    {Kind::Proxy, "Http代理", "httpProxy", "httpProxy: 请求结果返回到驱动管理错误"},
};
inline constexpr std::string_view kStartParseSendErr = "start: 解析配置的错误返回到驱动管理错误";

struct Client::Impl {
  Impl(Config c, driver::Identity i, std::shared_ptr<const driver::GroupId> g, utils::TimeSource& t)
      : cfg(std::move(c)), id(std::move(i)), group(std::move(g)), time(t) {}

  const Config cfg;
  const driver::Identity id;
  const std::shared_ptr<const driver::GroupId> group;
  utils::TimeSource& time;

  // Write side held while a channel is made or closed; read side while `conn` is read.
  std::shared_mutex lock;
  std::shared_ptr<Channel> conn;  // null before the first dial and after a close
  bool dialled = false;           // a channel was made at least once (guarded by lock)

  App* app = nullptr;
  std::shared_ptr<Driver> driver;
  StartHook onStartHook;

  std::mutex cleanMu;
  utils::CancelFunc clean;  // cancels the root context of the link loop

  std::atomic<int32_t> streamCount{0};

  std::thread linkTask;
  boost::asio::thread_pool pool{kHandlerThreads};
  // Shared with the completions of run requests still in a driver, which post their answers
  // here: a completion that comes after ~Client finds a stopped pool, never a destroyed one.
  std::shared_ptr<boost::asio::thread_pool> commands =
      std::make_shared<boost::asio::thread_pool>(kCommandThreads);

  // Context with the log group of the current group id, when there is one.
  Context WithGroup(const Context& ctx) const;
  // The log fields of a request: module, group and, for some kinds, the table and record.
  Context requestLogContext(const KindInfo& k, const std::string* table,
                            const std::string* data) const;

  // --- channel (client.cpp) ---
  utils::Result<void> connDriver(const Context& ctx);
  void close(const Context& ctx);
  // The current channel, or the error of a call made without one.
  utils::Result<std::shared_ptr<Channel>> current();
  template <class Resp, class Fn>
  utils::Result<Resp> unary(const Context& ctx, Fn&& call);

  // --- health check (health.cpp) ---
  utils::Result<HealthCheckResponse> healthRequest(const Context& ctx);
  void healthCheck(const Context& ctx);

  // --- link loop (client.cpp) ---
  void start();
  void linkLoop(Context root);
  utils::Result<void> run(const Context& ctx);

  // --- streams (streams.cpp) ---
  std::vector<std::thread> startStreams(const Context& linkCtx);
  void supervise(const Context& linkCtx, const KindInfo& k);
  utils::Result<void> serve(const Context& streamCtx, const KindInfo& k);
  template <class W, class R, class Open, class OnRequest>
  utils::Result<void> serveStream(const Context& streamCtx, const KindInfo& k, Open&& open,
                                  OnRequest&& onRequest);
  // The pool a request kind runs on.
  boost::asio::thread_pool& poolFor(const KindInfo& k);
  template <class W, class R, class Call>
  void handle(const KindInfo& k, std::shared_ptr<OpenStream<W, R>> s, std::string requestId,
              Context logCtx, Call call);
  // A run request through Driver::RunAsync: the answer is sent from the command pool whenever
  // the driver is done, and the request's timeout context lives until then.
  void handleRun(const KindInfo& k, std::shared_ptr<OpenStream<RunResult, RunRequest>> s,
                 std::string requestId, Context logCtx, entity::Command cmd);
  void onStart(const std::shared_ptr<OpenStream<StartResult, StartRequest>>& s,
               const StartRequest& req);
};

template <class Resp, class Fn>
utils::Result<Resp> Client::Impl::unary(const Context& ctx, Fn&& call) {
  auto ch = current();
  if (!ch) return std::unexpected(ch.error());
  grpc::ClientContext cc;
  CallGuard guard(**ch, cc, ctx);
  Resp resp;
  grpc::Status st = call(*(*ch)->stub, &cc, &resp);
  if (!st.ok()) return utils::Fail(CallError(st, **ch));
  return resp;
}

}  // namespace drivergrpc
