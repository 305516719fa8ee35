// The inside of the link client (client.h), shared by its files: client.cpp (dial, link loop),
// health.cpp, streams.cpp and unary.cpp.
#pragma once

#include <grpcpp/completion_queue.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/call.h"
#include "link/client.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "utils/task_pool.h"
#include "utils/time_source.h"

namespace drivergrpc {

// The generated messages of the driver service.
using namespace ::driver;  // NOLINT(google-build-using-namespace)
using utils::Context;

// Handler threads for received requests, in two pools so that start, schema, debug and proxy
// requests never queue behind commands. Driver operations may block up to driverGrpc.timeout;
// requests beyond this many wait in their pool's queue. Run and batch run requests hold a command
// thread only while the driver takes them up (RunAsync, BatchRunAsync); write requests hold one
// to the end. Small pools: commands run on the event loop and hold no thread while they wait for
// a gateway, and the other requests are short. Their threads exist only while requests come in.
constexpr int kHandlerThreads = 2;  // Start, Schema, Debug, Proxy
constexpr int kCommandThreads = 4;  // Run, Write, BatchRun
constexpr int32_t kStreamKinds = 7;

inline logger::Logger Log() { return logger::Default(); }

// The link's request streams run on gRPC's asynchronous API: their operations complete on one
// completion queue that the link's keeper thread serves, so no thread waits on a stream. Each
// operation carries one of these as its tag.
class StreamBase;
struct StreamTag {
  enum Op { Started, Read, Wrote, Finished, Wake };
  Op op;
  StreamBase* stream;  // null for Wake
};

// What the keeper needs of a stream of any kind.
class StreamBase {
 public:
  virtual ~StreamBase() = default;
  // One of the stream's operations completed (keeper thread). True when the call is over.
  virtual bool OnEvent(StreamTag::Op op, bool ok) = 0;
  // After the call is over: why it ended, whether it was counted open, and its hold on the
  // channel (handed to the keeper, which drops it).
  virtual utils::Error EndError() = 0;
  virtual bool Counted() const = 0;
  virtual std::shared_ptr<Channel> TakeLink() = 0;
};

// One open request stream. Requests are handed to `onRequest` as they arrive (on the keeper
// thread; handlers post the work to a pool). Results are queued and written one at a time (gRPC
// allows one write in flight), so a sender never waits on the network and holds no lock across
// it. Once the receive side has ended no further write is started; a result that cannot be
// written is logged with its request's context and the kind's text.
template <class W, class R>
class OpenStream final : public StreamBase {
 public:
  using OnRequest = std::function<void(const std::shared_ptr<OpenStream>&, const R&)>;
  // The first request arrived, or the channel was ready when the call started.
  using OnOpened = std::function<void()>;

  grpc::ClientContext cc;

  // Starts the call on `cq` with the stub method `prepare` (keeper thread).
  template <class Prepare>
  void Begin(const std::shared_ptr<OpenStream>& self, std::shared_ptr<Channel> link,
             const utils::Context& callCtx, bool ready, Prepare&& prepare,
             grpc::CompletionQueue* cq, OnRequest onRequest, OnOpened onOpened) {
    self_ = self;
    link_ = std::move(link);
    onRequest_ = std::move(onRequest);
    onOpened_ = std::move(onOpened);
    guard_.emplace(*link_, cc, callCtx);
    if (ready) opened();
    rw_ = prepare(*link_->stub, &cc, cq);
    rw_->StartCall(&tags_[StreamTag::Started]);
  }

  // Queues one result (any thread). Fails with "EOF" when the stream has ended.
  utils::Result<void> Send(W msg, const utils::Context& logCtx, std::string_view sendErr) {
    std::lock_guard lk(mu_);
    if (ended_) return utils::Fail(std::string(kStreamEnded));
    out_.push_back(Pending{std::move(msg), logCtx, sendErr});
    if (!writing_) {
      writing_ = true;
      rw_->Write(out_.front().msg, &tags_[StreamTag::Wrote]);
    }
    return {};
  }

  bool OnEvent(StreamTag::Op op, bool ok) override {
    switch (op) {
      case StreamTag::Started:
      case StreamTag::Read:
        if (!ok) {
          endReading();
          return false;
        }
        if (op == StreamTag::Started) {
          rw_->Read(&req_, &tags_[StreamTag::Read]);
          return false;
        }
        received();
        return false;
      case StreamTag::Wrote:
        wrote(ok);
        return false;
      case StreamTag::Finished:
        guard_.reset();
        return true;
      case StreamTag::Wake:
        break;
    }
    return false;
  }

  utils::Error EndError() override {
    if (status_.ok()) return utils::Error(std::string(kStreamEnded));  // ended by the peer
    return CallError(status_, *link_);
  }
  bool Counted() const override { return counted_; }
  std::shared_ptr<Channel> TakeLink() override { return std::move(link_); }

 private:
  struct Pending {
    W msg;
    utils::Context logCtx;
    std::string_view sendErr;
  };

  void opened() {
    if (counted_) return;
    counted_ = true;
    onOpened_();
  }

  void received() {
    opened();
    R req = std::move(req_);
    rw_->Read(&req_, &tags_[StreamTag::Read]);
    // Whatever a handler throws loses that request only, never the stream or the link.
    try {
      onRequest_(self_.lock(), req);
    } catch (const std::exception& e) {
      logger::Default().Errorf("请求处理异常: {}", e.what());
    } catch (...) {
      logger::Default().Errorf("请求处理异常: unknown exception");
    }
  }

  void wrote(bool ok) {
    std::vector<Pending> lost;
    {
      std::lock_guard lk(mu_);
      Pending done = std::move(out_.front());
      out_.pop_front();
      if (!ok) {
        lost.push_back(std::move(done));
        ended_ = true;
      }
      if (ended_) {
        // Nothing more is written once the call is over: what waits is reported, not dropped.
        for (auto& p : out_) lost.push_back(std::move(p));
        out_.clear();
        writing_ = false;
        finishIfIdle();
      } else if (!out_.empty()) {
        rw_->Write(out_.front().msg, &tags_[StreamTag::Wrote]);
      } else {
        writing_ = false;
      }
    }
    for (const Pending& p : lost) {
      logger::Default().ErrorContext(
          logger::NewErrorContext(p.logCtx, utils::Error(std::string(kStreamEnded))), "{}",
          p.sendErr);
    }
  }

  void endReading() {
    std::lock_guard lk(mu_);
    ended_ = true;
    readEnded_ = true;
    finishIfIdle();
  }

  // The final status is asked for once nothing more is read or written. Under mu_.
  void finishIfIdle() {
    if (!readEnded_ || writing_ || finishing_) return;
    finishing_ = true;
    rw_->Finish(&status_, &tags_[StreamTag::Finished]);
  }

  StreamTag tags_[4] = {{StreamTag::Started, this},
                        {StreamTag::Read, this},
                        {StreamTag::Wrote, this},
                        {StreamTag::Finished, this}};
  std::weak_ptr<OpenStream> self_;
  std::shared_ptr<Channel> link_;
  std::optional<CallGuard> guard_;
  std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<W, R>> rw_;
  OnRequest onRequest_;
  OnOpened onOpened_;
  R req_;
  grpc::Status status_;
  bool counted_ = false;  // keeper thread

  std::mutex mu_;
  std::deque<Pending> out_;  // [front] is being written while writing_
  bool writing_ = false;
  bool ended_ = false;      // no further result is taken
  bool readEnded_ = false;  // the receive side is over
  bool finishing_ = false;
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

// The link's series, resolved once when the client is made: a request counts without a lookup.
struct LinkMetrics {
  std::shared_ptr<metrics::Gauge> streams;
  std::shared_ptr<metrics::Counter> healthFailures;
  std::shared_ptr<metrics::Counter> relinks;
  std::array<std::array<std::shared_ptr<metrics::Counter>, 2>, kStreamKinds>
      requests;  // [kind][ok]
  std::array<std::shared_ptr<metrics::Histogram>, kStreamKinds> durations;

  // A request of `kind` answered (ok: code 200), `started` when it arrived.
  void Request(Kind kind, bool ok, std::chrono::duration<double> took) const {
    requests[size_t(kind)][ok ? 1 : 0]->Inc();
    durations[size_t(kind)]->Observe(took.count());
  }
};

// Commands in progress: run, write and batch run requests, each from its arrival to its answer.
// The driver manager decides how many it sends, and each one waiting for a gateway holds a
// connection to its broker and some memory, so at most driverGrpc.maxCommands are taken; one more
// is refused at once. The count is shared with the slots, which may outlive the client (a driver
// that answers after it is gone).
//
//   auto slot = slots.Take();                 // null: the bound is reached
//   ... answer ...; slot->Release();          // or when the last holder drops it
class CommandSlots {
 public:
  class Slot {
   public:
    explicit Slot(std::shared_ptr<std::atomic<int64_t>> n) : n_(std::move(n)) {}
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Gives the slot back, once. Any thread.
    void Release() {
      if (!released_.exchange(true)) n_->fetch_sub(1);
    }

   private:
    const std::shared_ptr<std::atomic<int64_t>> n_;
    std::atomic<bool> released_{false};
  };

  explicit CommandSlots(int64_t max) : max_(max) {}
  // A slot, or null when `max` are in progress. Any thread.
  std::shared_ptr<Slot> Take() {
    int64_t now = n_->load();
    do {
      if (now >= max_) return nullptr;
    } while (!n_->compare_exchange_weak(now, now + 1));
    return std::make_shared<Slot>(n_);
  }
  int64_t Max() const { return max_; }

 private:
  const int64_t max_;
  const std::shared_ptr<std::atomic<int64_t>> n_ = std::make_shared<std::atomic<int64_t>>(0);
};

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
  utils::SinceFlag linked;                 // every kind of stream open
  std::function<void(bool)> onLinkChange;  // set before start
  // One more (+1) or one fewer (-1) stream open: counted, and the link state follows.
  void streamOpened(int delta) {
    const int32_t was = streamCount.fetch_add(delta);
    const bool up = was + delta >= kStreamKinds;
    if (up != (was >= kStreamKinds) && linked.Set(up) && onLinkChange) onLinkChange(up);
  }
  // Null without a registry. Shared with the completions of run requests, which may come after
  // the client is gone.
  std::shared_ptr<const LinkMetrics> metrics;

  std::thread linkTask;
  utils::TaskPool pool{kHandlerThreads};
  // Shared with the completions of run requests still in a driver, which post their answers
  // here: a completion that comes after ~Client finds a stopped pool, never a destroyed one.
  std::shared_ptr<utils::TaskPool> commands = std::make_shared<utils::TaskPool>(kCommandThreads);
  CommandSlots slots{cfg.MaxCommands};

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
  // Keeps the seven streams of a link open until `linkCtx` ends: opens each, and reopens one
  // that ended after cfg.WaitTime. Serves the streams' completion queue on one thread per link
  // and returns when every stream of the link is over. `firstRound` is called once every kind
  // has been tried once.
  void keepStreams(const Context& linkCtx, const std::function<void()>& firstRound);
  // Opens the stream of kind `k` on `cq`, or fails when there is no channel.
  utils::Result<std::shared_ptr<StreamBase>> openStream(const Context& streamCtx, const KindInfo& k,
                                                        grpc::CompletionQueue* cq);
  template <class W, class R, class Prepare, class OnRequest>
  utils::Result<std::shared_ptr<StreamBase>> openStreamOf(const Context& streamCtx,
                                                          const KindInfo& k, Prepare&& prepare,
                                                          grpc::CompletionQueue* cq,
                                                          OnRequest&& onRequest);
  // The pool a request kind runs on.
  utils::TaskPool& poolFor(const KindInfo& k);
  // A request whose driver operation answers in the handler thread. A command's slot (null for
  // the other kinds) is given back with the answer.
  template <class W, class R, class Call>
  void handle(const KindInfo& k, std::shared_ptr<OpenStream<W, R>> s, std::string requestId,
              Context logCtx, Call call, std::shared_ptr<CommandSlots::Slot> slot = nullptr);
  // A request through one of the driver's asynchronous operations (RunAsync, BatchRunAsync):
  // `begin` hands it over with the request's context and the completion; the answer is sent from
  // the command pool whenever the driver is done, and the context lives until then.
  using Done = std::function<void(utils::Result<utils::Value>)>;
  template <class W, class R>
  void handleAsync(const KindInfo& k, std::shared_ptr<OpenStream<W, R>> s, std::string requestId,
                   Context logCtx, std::shared_ptr<CommandSlots::Slot> slot,
                   std::function<void(const Context&, Done)> begin);
  // A command slot for a request of kind `k`, or null when the request has been refused (at once,
  // on the stream) because driverGrpc.maxCommands are in progress.
  template <class W, class R>
  std::shared_ptr<CommandSlots::Slot> commandSlot(const KindInfo& k, OpenStream<W, R>& s,
                                                  const std::string& requestId,
                                                  const Context& logCtx);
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
