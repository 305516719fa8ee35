// The link to the driver manager (see client.h).
//
// Tasks: one link task builds link after link; each link has seven supervisor threads, one per
// request stream, that receive requests; the requests themselves run on a bounded handler pool.
//
// gRPC C++ has no "close the channel" call: a channel lives while any call holds it. Every call
// made on a channel is therefore registered with that channel's call registry, and closing the
// link cancels every registered call before the channel and stub are dropped.
#include "driver/client.h"

#include <grpc/support/log.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "driver/config.h"
#include "driver/driver.grpc.pb.h"
#include "driver/grpc/metadata.h"
#include "logger/logger.h"
#include "utils/duration.h"
#include "utils/json.h"

namespace driver {

namespace {

using Stub = ::driver::DriverService::Stub;
using utils::Context;

// Handler threads for received requests. Driver operations may block up to driverGrpc.timeout;
// requests beyond this many wait in the pool's queue.
constexpr int kHandlerThreads = 32;
constexpr int32_t kStreamKinds = 7;

// Error text of a unary call made before the first channel exists.
constexpr std::string_view kNotConnected = "驱动管理连接未建立";
// What a call on a closed channel reports (the text peers know from gRPC's own clients).
constexpr std::string_view kConnClosing =
    "rpc error: code = Canceled desc = grpc: the client connection is closing";
// What a send on an ended stream reports.
constexpr std::string_view kStreamEnded = "EOF";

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

// A failed call's status in the form the platform's services log it.
utils::Error StatusError(const grpc::Status& st) {
  return utils::Errorf("rpc error: code = {} desc = {}", CodeName(st.error_code()),
                       st.error_message());
}

// The driverGrpc block in its "{Name:value ...}" form.
std::string FormatGrpcConfig(const drivergrpc::Config& c) {
  return fmt::format(
      "{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}}",
      c.Host, c.Port, utils::FormatDuration(c.Health.RequestTime), c.Health.Retry,
      utils::FormatDuration(c.WaitTime), utils::FormatDuration(c.Timeout), c.Limit);
}

// Context with the log group of the current group id, when there is one.
Context WithGroup(const Context& ctx) {
  std::string g = GetGroupID();
  return g.empty() ? ctx : logger::NewGroupContext(ctx, std::move(g));
}

logger::Logger Log() { return logger::Default(); }

// gRPC's own diagnostics go to our log output, not to the standard error output.
void GrpcLog(gpr_log_func_args* args) {
  logger::Level level = logger::Level::Info;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) level = logger::Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = logger::Level::Debug;
  auto l = Log();
  if (!l.Enabled(level)) return;
  static const Context grpcCtx = logger::NewModuleContext(Context::Background(), "grpc");
  l.WithContext(grpcCtx).Log(level, args->message ? args->message : "");
}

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
struct Link {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Stub> stub;
  CallRegistry calls;
};

// A call cancelled because its channel was closed reports the closing, not a bare cancel.
utils::Error CallError(const grpc::Status& st, Link& link) {
  if (st.error_code() == grpc::StatusCode::CANCELLED && link.calls.Closed()) {
    return utils::Error(std::string(kConnClosing));
  }
  return StatusError(st);
}

// Registers a call for the lifetime of the guard and ties it to a context: the context's
// deadline becomes the call's deadline and cancelling the context cancels the call.
// Declare it after the ClientContext it guards.
class CallGuard {
 public:
  CallGuard(Link& link, grpc::ClientContext& cc, const Context& ctx) : link_(link), cc_(cc) {
    if (auto d = ctx.Deadline()) {
      auto left = *d - utils::Clock::now();
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    registered_ = link.calls.Add(&cc);
    stop_.emplace(ctx.StopToken(), [&cc] { cc.TryCancel(); });
  }
  ~CallGuard() {
    stop_.reset();
    if (registered_) link_.calls.Remove(&cc_);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  Link& link_;
  grpc::ClientContext& cc_;
  bool registered_ = false;
  std::optional<std::stop_callback<std::function<void()>>> stop_;
};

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

constexpr KindInfo kKinds[kStreamKinds] = {
    {Kind::Schema, "Schema", "schema", "schema: 配置返回到驱动管理错误"},
    {Kind::Start, "启动驱动", "start", "start: 启动驱动结果返回到驱动管理错误"},
    {Kind::Run, "执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误"},
    {Kind::Write, "写数据点", "写数据点", "写数据点: 写数据点执行结果返回到驱动管理错误"},
    {Kind::BatchRun, "批量执行指令", "批量执行指令",
     "批量执行指令: 批量执行指令结果返回到驱动管理错误"},
    {Kind::Debug, "调试", "调试", "调试: 调试结果返回到驱动管理错误"},
    {Kind::Proxy, "Http代理", "httpProxy", "httpProxy: 请求结果返回到驱动管理错误"},
};
constexpr std::string_view kStartParseSendErr = "start: 解析配置的错误返回到驱动管理错误";

// The result envelope as JSON. A result that has no JSON form (a NaN, an infinity) is answered
// as a failure naming the encoding error, so the driver manager always gets an answer.
std::string Envelope(const utils::Result<utils::Value>& r) {
  entity::GrpcResult g;
  if (r) {
    g.Code = 200;
    g.Result = *r;
  } else {
    g.Code = 400;
    g.Error = r.error().Text();
  }
  auto enc = json::Encode(g);
  if (enc) return std::move(*enc);
  entity::GrpcResult failed{400, fmt::format("结果编码错误: {}", enc.error()), {}};
  auto again = json::Encode(failed);
  return again ? std::move(*again) : std::string(R"({"code":400,"error":"","result":null})");
}

// Waits while the channel is idle or connecting, as a call that does not wait for a ready
// channel would; gives the state that ended the wait. A closed link ends the wait too.
grpc_connectivity_state WaitSettled(Link& link) {
  grpc_connectivity_state s = link.channel->GetState(true);
  while ((s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_CONNECTING) && !link.calls.Closed()) {
    link.channel->WaitForStateChange(
        s, std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    s = link.channel->GetState(true);
  }
  return s;
}

// The payload field of each result message.
void SetPayload(SchemaResult& m, std::string v) { m.set_message(std::move(v)); }
void SetPayload(StartResult& m, std::string v) { m.set_message(std::move(v)); }
void SetPayload(RunResult& m, std::string v) { m.set_message(std::move(v)); }
void SetPayload(BatchRunResult& m, std::string v) { m.set_message(std::move(v)); }
void SetPayload(::driver::Debug& m, std::string v) { m.set_data(std::move(v)); }
void SetPayload(HttpProxyResult& m, std::string v) { m.set_data(std::move(v)); }

// The log fields of a request: module, group and, for some kinds, the table and record.
Context RequestLogContext(const KindInfo& k, const std::string* table, const std::string* data) {
  Context c = WithGroup(logger::NewModuleContext(Context::Background(), std::string(k.module)));
  if (table) c = logger::NewTableContext(c, *table);
  if (data) c = logger::NewTableDataContext(c, *data);
  return c;
}

std::string Envelope(const utils::Result<void>& r) {
  if (r) return Envelope(utils::Result<utils::Value>(utils::Value()));
  return Envelope(utils::Result<utils::Value>(std::unexpected(r.error())));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Client::Impl {
  // Write side held while a channel is made or closed; read side while `conn` is read.
  std::shared_mutex lock;
  std::shared_ptr<Link> conn;  // null before the first dial and after a close
  bool dialled = false;        // a channel was made at least once (guarded by lock)

  App* app = nullptr;
  std::shared_ptr<Driver> driver;

  std::mutex cleanMu;
  utils::CancelFunc clean;  // cancels the root context of the link loop

  std::atomic<std::shared_ptr<const TableCache>> tables{std::make_shared<const TableCache>()};
  std::atomic<int32_t> streamCount{0};

  std::thread linkTask;
  boost::asio::thread_pool pool{kHandlerThreads};

  // --- channel ---
  utils::Result<void> connDriver(const Context& ctx);
  void close(const Context& ctx);
  template <class Resp, class Fn>
  utils::Result<Resp> unary(const Context& ctx, Fn&& call);
  utils::Result<HealthCheckResponse> healthRequest(const Context& ctx);
  void healthCheck(const Context& ctx);

  // --- link loop ---
  void start();
  void linkLoop(Context root);
  utils::Result<void> run(const Context& ctx);
  std::vector<std::thread> startSteam(const Context& linkCtx);
  void supervise(const Context& linkCtx, const KindInfo& k);
  utils::Result<void> serve(const Context& streamCtx, const KindInfo& k);

  template <class W, class R, class Open, class OnRequest>
  utils::Result<void> serveStream(const Context& streamCtx, const KindInfo& k, Open&& open,
                                  OnRequest&& onRequest);

  // --- handlers ---
  template <class W, class R, class Call>
  void handle(const KindInfo& k, std::shared_ptr<OpenStream<W, R>> s, std::string requestId,
              Context logCtx, Call call);
  void onStart(const std::shared_ptr<OpenStream<StartResult, StartRequest>>& s,
               const StartRequest& req);
};

// ---------------------------------------------------------------------------------------------
// Channel, health check.

utils::Result<void> Client::Impl::connDriver(const Context& ctx) {
  std::unique_lock lk(lock);
  auto [dialCtx, cancel] = utils::WithTimeout(ctx, Cfg.DriverGrpc.Timeout);
  const drivergrpc::Config& g = Cfg.DriverGrpc;
  Log().InfoContext(dialCtx, "连接driver: 配置={}", FormatGrpcConfig(g));
  std::string target = fmt::format("{}:{}", g.Host, g.Port);

  grpc::ChannelArguments args;
  int64_t limit = std::clamp<int64_t>(g.Limit, 0, INT_MAX >> 20) << 20;
  if (g.Limit > (INT_MAX >> 20)) limit = INT_MAX;
  args.SetMaxReceiveMessageSize(static_cast<int>(limit));
  args.SetMaxSendMessageSize(static_cast<int>(limit));
  std::shared_ptr<grpc::Channel> ch;
  try {
    ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  } catch (const std::exception& e) {
    cancel();
    return utils::Fail(utils::Wrap("grpc.Dial error: ", utils::Error(e.what())));
  }
  cancel();
  if (!ch) {
    return utils::Fail(utils::Wrap("grpc.Dial error: ", utils::Error("cannot create channel")));
  }
  // Start connecting now: the channel connects, and reconnects, in the background.
  ch->GetState(true);
  auto link = std::make_shared<Link>();
  link->stub = DriverService::NewStub(ch);
  link->channel = std::move(ch);
  conn = std::move(link);
  dialled = true;
  return {};
}

void Client::Impl::close(const Context&) {
  std::unique_lock lk(lock);
  if (!conn) return;
  // Cancelling every open call ends the streams; the calls still hold the channel, and it goes
  // away with the last of them.
  conn->calls.CloseAll();
  conn.reset();
}

template <class Resp, class Fn>
utils::Result<Resp> Client::Impl::unary(const Context& ctx, Fn&& call) {
  std::shared_ptr<Link> link;
  bool wasDialled = false;
  {
    std::shared_lock lk(lock);
    link = conn;
    wasDialled = dialled;
  }
  if (!link) {
    return utils::Fail(std::string(wasDialled ? kConnClosing : kNotConnected));
  }
  grpc::ClientContext cc;
  CallGuard guard(*link, cc, ctx);
  Resp resp;
  grpc::Status st = call(*link->stub, &cc, &resp);
  if (!st.ok()) return utils::Fail(CallError(st, *link));
  return resp;
}

utils::Result<HealthCheckResponse> Client::Impl::healthRequest(const Context& ctx) {
  auto [hctx, cancel] = utils::WithTimeout(ctx, Cfg.DriverGrpc.Health.RequestTime);
  HealthCheckRequest req;
  req.set_service(Cfg.ServiceID);
  req.set_projectid(Cfg.Project);
  req.set_driverid(Cfg.Driver.ID);
  auto r = unary<HealthCheckResponse>(
      hctx, [&](Stub& s, grpc::ClientContext* cc, HealthCheckResponse* resp) {
        return s.HealthCheck(cc, req, resp);
      });
  cancel();
  return r;
}

void Client::Impl::healthCheck(const Context& ctx) {
  const int64_t retry = Cfg.DriverGrpc.Health.Retry;
  utils::Duration w = Cfg.DriverGrpc.WaitTime;
  auto logCtx = [&] { return WithGroup(logger::NewModuleContext(ctx, "健康检查")); };
  Log().InfoContext(logCtx(), "健康检查: 启动");
  auto deadline = utils::Clock::now() + w * retry;
  while (!ctx.Done()) {
    w = Cfg.DriverGrpc.WaitTime;
    Context hctx = logCtx();
    Log().DebugContext(hctx, "健康检查: 开始");
    bool failed = false;
    for (int64_t n = 1; n <= retry + 1; ++n) {
      auto r = healthRequest(ctx);
      if (!r) {
        // A call cut short by the link's own end is not a failure of the driver manager.
        if (ctx.Done()) break;
        Log().ErrorContext(logger::NewErrorContext(hctx, r.error()),
                           "健康检查: 健康检查第 {} 次错误", n);
        ctx.Sleep(w);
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
    auto now = utils::Clock::now();
    if (now > deadline) {
      auto next = now + w * retry;
      int32_t c = streamCount.load();
      Log().DebugContext(hctx, "健康检查: 找到流数量={}", c);
      if (c < kStreamKinds) {
        Log().ErrorContext(hctx, "健康检查: 找到流数量不匹配,应为={},实际为={}", kStreamKinds, c);
        return;
      }
      deadline = next;
    }
    ctx.Sleep(w);
  }
  Log().InfoContext(logCtx(), "健康检查: 停止");
}

// ---------------------------------------------------------------------------------------------
// Link loop.

void Client::Impl::start() {
  Context root = logger::NewModuleContext(Context::Background(), "运行驱动");
  root = WithGroup(root);
  auto [ctx, cancel] = utils::WithCancel(root);
  {
    std::lock_guard lk(cleanMu);
    clean = cancel;
  }
  linkTask = std::thread([this, ctx] { linkLoop(ctx); });
}

void Client::Impl::linkLoop(Context root) {
  while (!root.Done()) {
    if (auto r = run(root); !r) Log().ErrorContext(root, "{}", r.error());
    root.Sleep(Cfg.DriverGrpc.WaitTime);
  }
}

utils::Result<void> Client::Impl::run(const Context& ctx) {
  if (auto r = connDriver(ctx); !r) return r;
  auto [linkCtx, cancelLink] = utils::WithCancel(ctx);
  std::vector<std::thread> supervisors = startSteam(linkCtx);
  healthCheck(linkCtx);
  cancelLink();
  close(ctx);
  // The streams were cancelled by the close and the supervisors' pauses end with the link
  // context, so they finish promptly; wait for them so that no thread of this link outlives it.
  for (auto& t : supervisors) t.join();
  return {};
}

std::vector<std::thread> Client::Impl::startSteam(const Context& linkCtx) {
  std::vector<std::thread> ts;
  ts.reserve(kStreamKinds);
  for (const KindInfo& k : kKinds) {
    ts.emplace_back([this, linkCtx, &k] { supervise(linkCtx, k); });
  }
  return ts;
}

void Client::Impl::supervise(const Context& linkCtx, const KindInfo& k) {
  for (;;) {
    if (linkCtx.Done()) {
      Log().InfoContext(linkCtx, "{}: 通过上下文关闭stream检查", k.prefix);
      return;
    }
    // Not bound to the link context: a stream ends when its channel is closed, not before.
    Context streamCtx = utils::WithoutCancel(linkCtx);
    streamCtx = logger::NewModuleContext(WithGroup(streamCtx), std::string(k.module));
    Log().InfoContext(streamCtx, "{}: 启动stream", k.prefix);
    if (auto r = serve(streamCtx, k); !r) {
      Log().ErrorContext(logger::NewErrorContext(streamCtx, r.error()), "{}: stream创建错误",
                         k.prefix);
    }
    linkCtx.Sleep(Cfg.DriverGrpc.WaitTime);
  }
}

template <class W, class R, class Open, class OnRequest>
utils::Result<void> Client::Impl::serveStream(const Context& streamCtx, const KindInfo& k,
                                              Open&& open, OnRequest&& onRequest) {
  Context callCtx = drivergrpc::GetGrpcContext(streamCtx, Cfg.ServiceID, Cfg.Project, Cfg.Driver.ID,
                                               Cfg.Driver.Name);
  std::shared_ptr<Link> link;
  bool wasDialled = false;
  {
    std::shared_lock lk(lock);
    link = conn;
    wasDialled = dialled;
  }
  if (!link) return utils::Fail(std::string(wasDialled ? kConnClosing : kNotConnected));

  auto s = std::make_shared<OpenStream<W, R>>();
  drivergrpc::ApplyOutgoingMetadata(callCtx, s->cc);
  std::optional<CallGuard> guard;
  guard.emplace(*link, s->cc, callCtx);
  // The stream counts as open once its channel is ready. On a failing channel the call fails at
  // once and is reported as a failure to open; should the channel come up in between, the first
  // request received counts it.
  const bool ready = WaitSettled(*link) == GRPC_CHANNEL_READY;
  s->rw = open(*link->stub, &s->cc);
  bool counted = false;
  auto opened = [&] {
    if (counted) return;
    counted = true;
    Log().InfoContext(streamCtx, "{}: stream连接成功", k.prefix);
    streamCount.fetch_add(1);
  };
  if (ready) opened();
  for (;;) {
    R req;
    if (!s->rw->Read(&req)) break;
    opened();
    onRequest(s, req);
  }
  if (counted) streamCount.fetch_sub(1);
  {
    std::lock_guard lk(s->sendMu);
    s->ended = true;
    // The receive side has ended, so the call is over: the half-close only releases our side
    // and cannot report anything the final status below does not.
    s->rw->WritesDone();
  }
  grpc::Status st = s->rw->Finish();
  guard.reset();
  if (st.ok()) return utils::Fail(std::string(kStreamEnded));  // ended in order by the peer
  return utils::Fail(CallError(st, *link));
}

template <class W, class R, class Call>
void Client::Impl::handle(const KindInfo& k, std::shared_ptr<OpenStream<W, R>> s,
                          std::string requestId, Context logCtx, Call call) {
  boost::asio::post(pool, [this, &k, s = std::move(s), requestId = std::move(requestId),
                           logCtx = std::move(logCtx), call = std::move(call)]() mutable {
    auto [ctx, cancel] = utils::WithTimeout(logCtx, Cfg.DriverGrpc.Timeout);
    utils::Result<utils::Value> r =
        (driver && app) ? call(ctx) : utils::Result<utils::Value>(utils::Fail("驱动未设置"));
    W msg;
    msg.set_request(std::move(requestId));
    SetPayload(msg, Envelope(r));
    if (auto sent = s->Send(msg); !sent) {
      Log().ErrorContext(logger::NewErrorContext(ctx, sent.error()), "{}", k.sendErr);
    }
    cancel();
  });
}

void Client::Impl::onStart(const std::shared_ptr<OpenStream<StartResult, StartRequest>>& s,
                           const StartRequest& req) {
  Context logCtx = logger::NewModuleContext(Context::Background(), "启动驱动");
  entity::Instance inst;
  if (auto r = json::DecodeInto(req.config(), inst); !r) {
    // Nothing changes: the driver is not started and the caches, level and group stay.
    StartResult res;
    res.set_request(req.request());
    res.set_message(Envelope(utils::Result<void>(std::unexpected(r.error()))));
    if (auto sent = s->Send(res); !sent) {
      Log().ErrorContext(logger::NewErrorContext(logCtx, sent.error()), "{}", kStartParseSendErr);
    }
    return;
  }
  if (inst.Debug) logger::SetLevel(*inst.Debug ? 5 : 4);
  if (!inst.GroupId.empty()) SetGroupID(inst.GroupId);
  logCtx = WithGroup(logCtx);

  auto cache = std::make_shared<TableCache>();
  if (inst.Tables) {
    for (const auto& t : *inst.Tables) {
      if (!t.Devices) continue;
      for (const auto& d : *t.Devices) {
        cache->cacheConfigNum[d.Id].insert(t.Id);
        cache->cacheConfig[d.Id] = t.Id;
      }
    }
  }
  tables.store(std::shared_ptr<const TableCache>(std::move(cache)));

  handle(kKinds[1], s, req.request(), logCtx,
         [this, config = req.config()](const Context& ctx) -> utils::Result<utils::Value> {
           if (auto r = driver->Start(ctx, *app, config); !r) return std::unexpected(r.error());
           return utils::Value();
         });
}

utils::Result<void> Client::Impl::serve(const Context& streamCtx, const KindInfo& k) {
  using V = utils::Result<utils::Value>;
  switch (k.kind) {
    case Kind::Schema:
      return serveStream<SchemaResult, SchemaRequest>(
          streamCtx, k, [](Stub& st, grpc::ClientContext* cc) { return st.SchemaStream(cc); },
          [this, &k](const auto& s, const SchemaRequest& req) {
            handle(k, s, req.request(), RequestLogContext(k, nullptr, nullptr),
                   [this](const Context& ctx) -> V {
                     auto r = driver->Schema(ctx, *app);
                     if (!r) return std::unexpected(r.error());
                     return utils::Value::String(std::move(*r));
                   });
          });
    case Kind::Start:
      return serveStream<StartResult, StartRequest>(
          streamCtx, k, [](Stub& st, grpc::ClientContext* cc) { return st.StartStream(cc); },
          [this](const auto& s, const StartRequest& req) { onStart(s, req); });
    case Kind::Run:
    case Kind::Write: {
      auto open = [&k](Stub& st, grpc::ClientContext* cc) {
        return k.kind == Kind::Run ? st.RunStream(cc) : st.WriteTagStream(cc);
      };
      return serveStream<RunResult, RunRequest>(
          streamCtx, k, open, [this, &k](const auto& s, const RunRequest& req) {
            entity::Command cmd{req.tableid(), req.id(), req.serialno(), req.command()};
            handle(k, s, req.request(), RequestLogContext(k, &req.tableid(), &req.id()),
                   [this, &k, cmd = std::move(cmd)](const Context& ctx) -> V {
                     return k.kind == Kind::Run ? driver->Run(ctx, *app, cmd)
                                                : driver->WriteTag(ctx, *app, cmd);
                   });
          });
    }
    case Kind::BatchRun:
      return serveStream<BatchRunResult, BatchRunRequest>(
          streamCtx, k, [](Stub& st, grpc::ClientContext* cc) { return st.BatchRunStream(cc); },
          [this, &k](const auto& s, const BatchRunRequest& req) {
            entity::BatchCommand cmd;
            cmd.Table = req.tableid();
            if (req.id_size() > 0) cmd.Ids.emplace(req.id().begin(), req.id().end());
            cmd.SerialNo = req.serialno();
            cmd.Command = req.command();
            handle(k, s, req.request(), RequestLogContext(k, &req.tableid(), nullptr),
                   [this, cmd = std::move(cmd)](const Context& ctx) -> V {
                     return driver->BatchRun(ctx, *app, cmd);
                   });
          });
    case Kind::Debug:
      return serveStream<::driver::Debug, ::driver::Debug>(
          streamCtx, k, [](Stub& st, grpc::ClientContext* cc) { return st.DebugStream(cc); },
          [this, &k](const auto& s, const ::driver::Debug& req) {
            handle(k, s, req.request(), RequestLogContext(k, nullptr, nullptr),
                   [this, data = req.data()](const Context& ctx) -> V {
                     return driver->Debug(ctx, *app, data);
                   });
          });
    case Kind::Proxy:
      return serveStream<HttpProxyResult, HttpProxyRequest>(
          streamCtx, k, [](Stub& st, grpc::ClientContext* cc) { return st.HttpProxyStream(cc); },
          [this, &k](const auto& s, const HttpProxyRequest& req) {
            handle(k, s, req.request(), RequestLogContext(k, nullptr, nullptr),
                   [this, req](const Context& ctx) -> V {
                     Headers headers;
                     if (!req.headers().empty()) {
                       if (auto r = json::DecodeInto(req.headers(), headers); !r) {
                         return std::unexpected(utils::Errorf("httpProxy流错误:{}", r.error()));
                       }
                     }
                     return driver->HttpProxy(ctx, *app, req.type(), headers, req.data());
                   });
          });
  }
  return utils::Fail("unknown stream kind");
}

// ---------------------------------------------------------------------------------------------
// Client.

Client::Client() : impl_(std::make_shared<Impl>()) {
  static std::once_flag routed;
  std::call_once(routed, [] { gpr_set_log_function(GrpcLog); });
}

Client::~Client() {
  {
    std::lock_guard lk(impl_->cleanMu);
    if (impl_->clean) impl_->clean();
  }
  impl_->close(Context::Background());
  if (impl_->linkTask.joinable()) impl_->linkTask.join();
  // Requests still queued are dropped; running ones finish (their contexts carry deadlines).
  impl_->pool.stop();
  impl_->pool.join();
}

void Client::Start(App* app, std::shared_ptr<Driver> drv) {
  if (impl_->linkTask.joinable()) return;  // started already
  impl_->app = app;
  impl_->driver = std::move(drv);
  impl_->streamCount.store(0);
  impl_->start();
}

void Client::Stop() {
  Context ctx = WithGroup(logger::NewModuleContext(Context::Background(), "运行驱动"));
  Log().InfoContext(ctx, "停止驱动管理连接");
  {
    std::lock_guard lk(impl_->cleanMu);
    if (impl_->clean) impl_->clean();
  }
  impl_->close(ctx);
}

std::shared_ptr<const Client::TableCache> Client::Tables() const { return impl_->tables.load(); }

int32_t Client::StreamCount() const { return impl_->streamCount.load(); }

namespace {

// The reply's status false becomes an error carrying its info text unchanged.
utils::Result<std::string> Reply(utils::Result<Response> r) {
  if (!r) return std::unexpected(r.error());
  if (!r->status()) return utils::Fail(r->info());
  return std::move(*r->mutable_result());
}

}  // namespace

utils::Result<void> Client::WriteEvent(const Context& ctx, const entity::Event& e) {
  if (e.Table.empty() || e.ID.empty() || e.EventID.empty()) {
    return utils::Fail("表、设备或事件ID为空");
  }
  auto data = json::Encode(e);
  if (!data) return std::unexpected(data.error());
  Request req;
  req.set_project(Cfg.Project);
  req.set_data(std::move(*data));
  auto r = Reply(impl_->unary<Response>(ctx, [&](Stub& s, grpc::ClientContext* cc, Response* resp) {
    return s.Event(cc, req, resp);
  }));
  if (!r) return std::unexpected(r.error());
  return {};
}

utils::Result<void> Client::RunLog(const Context& ctx, const entity::Log& l) {
  if (l.SerialNo.empty()) return utils::Fail("流水号为空");
  auto data = json::Encode(l);
  if (!data) return std::unexpected(data.error());
  Request req;
  req.set_project(Cfg.Project);
  req.set_data(std::move(*data));
  auto r = Reply(impl_->unary<Response>(ctx, [&](Stub& s, grpc::ClientContext* cc, Response* resp) {
    return s.CommandLog(cc, req, resp);
  }));
  if (!r) return std::unexpected(r.error());
  return {};
}

utils::Result<void> Client::UpdateTableData(const Context& ctx, const entity::TableData& data,
                                            const Decoder& into) {
  if (data.TableID.empty() || data.ID.empty()) return utils::Fail("表或记录id为空");
  auto body = json::Encode(data);
  if (!body) return std::unexpected(body.error());
  Request req;
  req.set_project(Cfg.Project);
  req.set_data(std::move(*body));
  auto r = Reply(impl_->unary<Response>(ctx, [&](Stub& s, grpc::ClientContext* cc, Response* resp) {
    return s.UpdateTableData(cc, req, resp);
  }));
  if (!r) return std::unexpected(r.error());
  if (into) return into(*r);
  return {};
}

utils::Result<void> Client::FindDevice(const Context& ctx, const std::string& table,
                                       const std::string& id, const Decoder& into) {
  if (id.empty()) return utils::Fail("设备ID为空");
  TableDataRequest req;
  req.set_projectid(Cfg.Project);
  req.set_service(Cfg.ServiceID);
  req.set_driverid(Cfg.Driver.ID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  auto r = Reply(impl_->unary<Response>(ctx, [&](Stub& s, grpc::ClientContext* cc, Response* resp) {
    return s.FindTableData(cc, req, resp);
  }));
  if (!r) return std::unexpected(r.error());
  if (into) {
    if (auto d = into(*r); !d) return utils::Fail(utils::Wrap("解析请求结果错误: ", d.error()));
  }
  return {};
}

}  // namespace driver
