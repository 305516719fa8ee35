// The seven request streams of a link: their supervisors, the reading of requests and the
// handler tasks that answer them with a result envelope.
#include <grpcpp/alarm.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <utility>

#include "link/client_impl.h"
#include "link/metadata.h"
#include "utils/json.h"

namespace drivergrpc {

namespace {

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

// The payload field of each result message.
void SetPayload(SchemaResult& m, std::string v) { m.set_message(std::move(v)); }
void SetPayload(StartResult& m, std::string v) { m.set_message(std::move(v)); }
void SetPayload(RunResult& m, std::string v) { m.set_message(std::move(v)); }
void SetPayload(BatchRunResult& m, std::string v) { m.set_message(std::move(v)); }
void SetPayload(::driver::Debug& m, std::string v) { m.set_data(std::move(v)); }
void SetPayload(HttpProxyResult& m, std::string v) { m.set_data(std::move(v)); }

std::string Envelope(const utils::Result<void>& r) {
  if (r) return Envelope(utils::Result<utils::Value>(utils::Value()));
  return Envelope(utils::Result<utils::Value>(std::unexpected(r.error())));
}

// Writes the result of a request on its stream; a stream that ended is logged with the kind's
// text.
template <class W, class R>
void SendResult(const KindInfo& k, OpenStream<W, R>& s, std::string requestId, const Context& ctx,
                const utils::Result<utils::Value>& r) {
  W msg;
  msg.set_request(std::move(requestId));
  SetPayload(msg, Envelope(r));
  if (auto sent = s.Send(std::move(msg), ctx, k.sendErr); !sent) {
    Log().ErrorContext(logger::NewErrorContext(ctx, sent.error()), "{}", k.sendErr);
  }
}

// The answer of a driver operation that threw: logged, and sent as the request's error.
utils::Result<utils::Value> Threw(const KindInfo& k, const Context& ctx, std::string what) {
  utils::Result<utils::Value> r = utils::Fail(fmt::format("驱动处理请求异常: {}", what));
  Log().ErrorContext(logger::NewErrorContext(ctx, r.error()), "{}: 驱动处理请求异常", k.prefix);
  return r;
}

}  // namespace

// The log fields of a request: module, group and, for some kinds, the table and record.
Context Client::Impl::requestLogContext(const KindInfo& k, const std::string* table,
                                        const std::string* data) const {
  Context c = WithGroup(logger::NewModuleContext(Context::Background(), std::string(k.module)));
  if (table) c = logger::NewTableContext(c, *table);
  if (data) c = logger::NewTableDataContext(c, *data);
  return c;
}

void Client::Impl::keepStreams(const Context& linkCtx, const std::function<void()>& firstRound) {
  grpc::CompletionQueue cq;
  // Other threads (the time source's, the link's cancel) reach this one through `due` and a
  // wake-up alarm on the queue; everything else here is this thread's own.
  std::mutex mu;
  std::vector<size_t> due;  // kinds whose pause is over (guarded by mu)
  bool wakeSet = false;     // guarded by mu
  grpc::Alarm alarm;
  StreamTag wakeTag{StreamTag::Wake, nullptr};
  auto wake = [&] {  // under mu
    if (wakeSet) return;
    wakeSet = true;
    alarm.Set(&cq, gpr_now(GPR_CLOCK_MONOTONIC), &wakeTag);
  };
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  onCancel.emplace(linkCtx.StopToken(), std::function<void()>([&] {
                     std::lock_guard lk(mu);
                     wake();
                   }));

  enum class State { Open, Paused, Finished };
  struct Slot {
    State state = State::Open;
    Context streamCtx;
    std::shared_ptr<StreamBase> stream;
    std::unique_ptr<utils::Timer> pause;
  };
  std::vector<Slot> slots(kStreamKinds);
  for (size_t i = 0; i < slots.size(); ++i) {
    // Not bound to the link context: a stream ends when its channel is closed, not before.
    slots[i].streamCtx = logger::NewModuleContext(WithGroup(utils::WithoutCancel(linkCtx)),
                                                  std::string(kKinds[i].module));
  }
  auto finish = [&](size_t i) {
    Log().InfoContext(linkCtx, "{}: 通过上下文关闭stream检查", kKinds[i].prefix);
    slots[i].state = State::Finished;
  };
  // A stream that ended or could not be opened is tried again after the wait time.
  auto ended = [&](size_t i, const utils::Error& err) {
    Log().ErrorContext(logger::NewErrorContext(slots[i].streamCtx, err), "{}: stream创建错误",
                       kKinds[i].prefix);
    if (linkCtx.Done()) return finish(i);
    slots[i].state = State::Paused;
    slots[i].pause = time.After(cfg.WaitTime, [&, i] {
      std::lock_guard lk(mu);
      due.push_back(i);
      wake();
    });
  };
  auto attempt = [&](size_t i) {
    if (linkCtx.Done()) return finish(i);
    slots[i].state = State::Open;
    Log().InfoContext(slots[i].streamCtx, "{}: 启动stream", kKinds[i].prefix);
    auto opened = openStream(slots[i].streamCtx, kKinds[i], &cq);
    if (!opened) return ended(i, opened.error());
    slots[i].stream = std::move(*opened);
  };
  auto allFinished = [&] {
    return std::all_of(slots.begin(), slots.end(),
                       [](const Slot& s) { return s.state == State::Finished; });
  };

  for (size_t i = 0; i < slots.size(); ++i) attempt(i);
  firstRound();
  bool cancelled = false;
  while (!allFinished()) {
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) break;  // not before the shutdown below
    auto* t = static_cast<StreamTag*>(tag);
    if (t->op == StreamTag::Wake) {
      std::vector<size_t> ready;
      {
        std::lock_guard lk(mu);
        wakeSet = false;
        ready.swap(due);
      }
      if (linkCtx.Done() && !cancelled) {
        cancelled = true;
        for (size_t i = 0; i < slots.size(); ++i) {
          if (slots[i].state != State::Paused) continue;
          slots[i].pause.reset();
          finish(i);
        }
      }
      for (size_t i : ready) {
        if (slots[i].state != State::Paused) continue;
        slots[i].pause.reset();
        attempt(i);
      }
      continue;
    }
    size_t i = 0;
    while (i < slots.size() && slots[i].stream.get() != t->stream) ++i;
    if (i == slots.size() || !t->stream->OnEvent(t->op, ok)) continue;
    std::shared_ptr<StreamBase> over = std::move(slots[i].stream);
    if (over->Counted()) streamOpened(-1);
    ended(i, over->EndError());
    // The channel goes (when this was its last call) on this thread, never on one of gRPC's.
    over->TakeLink().reset();
  }
  // Nothing can set the alarm any more: the pauses are dropped and the cancel hook goes.
  onCancel.reset();
  {
    std::lock_guard lk(mu);
    if (wakeSet) alarm.Cancel();
  }
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

template <class W, class R, class Prepare, class OnRequest>
utils::Result<std::shared_ptr<StreamBase>> Client::Impl::openStreamOf(const Context& streamCtx,
                                                                      const KindInfo& k,
                                                                      Prepare&& prepare,
                                                                      grpc::CompletionQueue* cq,
                                                                      OnRequest&& onRequest) {
  Context callCtx = GetGrpcContext(streamCtx, id.ServiceID, id.Project, id.DriverID, id.DriverName);
  auto current = this->current();
  if (!current) return std::unexpected(current.error());
  std::shared_ptr<Channel> link = std::move(*current);

  auto s = std::make_shared<OpenStream<W, R>>();
  drivergrpc::ApplyOutgoingMetadata(callCtx, s->cc);
  // The stream counts as open once its channel is ready. On a failing channel the call fails at
  // once and is reported as a failure to open; should the channel come up in between, the first
  // request received counts it.
  const bool ready = WaitSettled(*link) == GRPC_CHANNEL_READY;
  auto onOpened = [this, streamCtx, &k] {
    Log().InfoContext(streamCtx, "{}: stream连接成功", k.prefix);
    streamOpened(1);
  };
  s->Begin(s, std::move(link), callCtx, ready, std::forward<Prepare>(prepare), cq,
           std::forward<OnRequest>(onRequest), std::move(onOpened));
  return std::shared_ptr<StreamBase>(std::move(s));
}

utils::TaskPool& Client::Impl::poolFor(const KindInfo& k) {
  switch (k.kind) {
    case Kind::Run:
    case Kind::Write:
    case Kind::BatchRun:
      return *commands;
    default:
      return pool;
  }
}

template <class W, class R, class Call>
void Client::Impl::handle(const KindInfo& k, std::shared_ptr<OpenStream<W, R>> s,
                          std::string requestId, Context logCtx, Call call,
                          std::shared_ptr<CommandSlots::Slot> slot) {
  poolFor(k).Post([this, &k, s = std::move(s), requestId = std::move(requestId),
                   logCtx = std::move(logCtx), call = std::move(call), slot = std::move(slot),
                   arrived = utils::Clock::now()]() mutable {
    auto [ctx, cancel] = utils::WithTimeout(logCtx, cfg.Timeout);
    utils::Result<utils::Value> r = utils::Fail("驱动未设置");
    if (driver && app) {
      // Whatever a driver operation throws ends this request, not the process: it is logged and
      // answered as the request's error.
      try {
        r = call(ctx);
      } catch (const std::exception& e) {
        r = Threw(k, ctx, e.what());
      } catch (...) {
        r = Threw(k, ctx, "unknown exception");
      }
    }
    if (slot) slot->Release();
    SendResult(k, *s, std::move(requestId), ctx, r);
    if (metrics) metrics->Request(k.kind, r.has_value(), utils::Clock::now() - arrived);
    cancel();
  });
}

template <class W, class R>
void Client::Impl::handleAsync(const KindInfo& k, std::shared_ptr<OpenStream<W, R>> s,
                               std::string requestId, Context logCtx,
                               std::shared_ptr<CommandSlots::Slot> slot,
                               std::function<void(const Context&, Done)> begin) {
  commands->Post([this, &k, s = std::move(s), requestId = std::move(requestId),
                  logCtx = std::move(logCtx), slot = std::move(slot), begin = std::move(begin),
                  arrived = utils::Clock::now()]() mutable {
    auto [ctx, cancel] = utils::WithTimeout(logCtx, cfg.Timeout);
    // The answer, once, posted to the command pool: the driver may call `done` on a thread of
    // its own (its event loop), which must never write a gRPC stream. The completion holds no
    // part of the client but the pool and the command slot, so it may come after the client is
    // gone.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto done = [&k, s, requestId, ctx, cancel, answered, slot, pool = commands, m = metrics,
                 arrived](utils::Result<utils::Value> r) {
      if (answered->exchange(true)) return;
      if (slot) slot->Release();
      if (m) m->Request(k.kind, r.has_value(), utils::Clock::now() - arrived);
      pool->Post([&k, s, requestId, ctx, cancel, r = std::move(r)] {
        SendResult(k, *s, requestId, ctx, r);
        cancel();
      });
    };
    if (!driver || !app) {
      done(utils::Fail("驱动未设置"));
      return;
    }
    // Whatever the driver throws ends this request, not the process: it is logged and answered
    // as the request's error (unless the driver answered before it threw).
    try {
      begin(ctx, done);
    } catch (const std::exception& e) {
      done(Threw(k, ctx, e.what()));
    } catch (...) {
      done(Threw(k, ctx, "unknown exception"));
    }
  });
}

template <class W, class R>
std::shared_ptr<CommandSlots::Slot> Client::Impl::commandSlot(const KindInfo& k,
                                                              OpenStream<W, R>& s,
                                                              const std::string& requestId,
                                                              const Context& logCtx) {
  auto slot = slots.Take();
  if (slot) return slot;
  // Answered here, on the keeper thread: a command refused waits for nothing.
  const utils::Result<utils::Value> refused = utils::Fail(
      fmt::format("指令被拒绝: 执行中的指令已达上限 driverGrpc.maxCommands={}", slots.Max()));
  Log().WarnContext(logger::NewErrorContext(logCtx, refused.error()), "{}: 执行中的指令过多",
                    k.prefix);
  SendResult(k, s, requestId, logCtx, refused);
  if (metrics) metrics->Request(k.kind, false, std::chrono::seconds(0));
  return nullptr;
}

void Client::Impl::onStart(const std::shared_ptr<OpenStream<StartResult, StartRequest>>& s,
                           const StartRequest& req) {
  Context logCtx = logger::NewModuleContext(Context::Background(), "启动驱动");
  // The host takes its part of the configuration first (log level, group id, device-to-table
  // caches); a document it cannot read starts nothing and changes nothing.
  utils::Result<void> applied = onStartHook ? onStartHook(req.config()) : utils::Result<void>();
  if (!applied) {
    StartResult res;
    res.set_request(req.request());
    res.set_message(Envelope(applied));
    if (metrics) metrics->Request(Kind::Start, false, std::chrono::seconds(0));
    if (auto sent = s->Send(std::move(res), logCtx, kStartParseSendErr); !sent) {
      Log().ErrorContext(logger::NewErrorContext(logCtx, sent.error()), "{}", kStartParseSendErr);
    }
    return;
  }
  logCtx = WithGroup(logCtx);

  handle(kKinds[1], s, req.request(), logCtx,
         [this, config = req.config()](const Context& ctx) -> utils::Result<utils::Value> {
           if (auto r = driver->Start(ctx, *app, config); !r) return std::unexpected(r.error());
           return utils::Value();
         });
}

utils::Result<std::shared_ptr<StreamBase>> Client::Impl::openStream(const Context& streamCtx,
                                                                    const KindInfo& k,
                                                                    grpc::CompletionQueue* cq) {
  using V = utils::Result<utils::Value>;
  switch (k.kind) {
    case Kind::Schema:
      return openStreamOf<SchemaResult, SchemaRequest>(
          streamCtx, k,
          [](Stub& st, grpc::ClientContext* cc, grpc::CompletionQueue* q) {
            return st.PrepareAsyncSchemaStream(cc, q);
          },
          cq,
          [this, &k](const auto& s, const SchemaRequest& req) {
            handle(k, s, req.request(), requestLogContext(k, nullptr, nullptr),
                   [this](const Context& ctx) -> V {
                     auto r = driver->Schema(ctx, *app);
                     if (!r) return std::unexpected(r.error());
                     return utils::Value::String(std::move(*r));
                   });
          });
    case Kind::Start:
      return openStreamOf<StartResult, StartRequest>(
          streamCtx, k,
          [](Stub& st, grpc::ClientContext* cc, grpc::CompletionQueue* q) {
            return st.PrepareAsyncStartStream(cc, q);
          },
          cq, [this](const auto& s, const StartRequest& req) { onStart(s, req); });
    case Kind::Run:
    case Kind::Write: {
      auto prepare = [&k](Stub& st, grpc::ClientContext* cc, grpc::CompletionQueue* q) {
        return k.kind == Kind::Run ? st.PrepareAsyncRunStream(cc, q)
                                   : st.PrepareAsyncWriteTagStream(cc, q);
      };
      return openStreamOf<RunResult, RunRequest>(
          streamCtx, k, prepare, cq, [this, &k](const auto& s, const RunRequest& req) {
            Context logCtx = requestLogContext(k, &req.tableid(), &req.id());
            auto slot = commandSlot(k, *s, req.request(), logCtx);
            if (!slot) return;
            entity::Command cmd{req.tableid(), req.id(), req.serialno(), req.command()};
            if (k.kind == Kind::Run) {
              handleAsync(k, s, req.request(), std::move(logCtx), std::move(slot),
                          [this, cmd = std::move(cmd)](const Context& ctx, Done done) {
                            driver->RunAsync(ctx, *app, cmd, std::move(done));
                          });
              return;
            }
            handle(
                k, s, req.request(), std::move(logCtx),
                [this, cmd = std::move(cmd)](const Context& ctx) -> V {
                  return driver->WriteTag(ctx, *app, cmd);
                },
                std::move(slot));
          });
    }
    case Kind::BatchRun:
      return openStreamOf<BatchRunResult, BatchRunRequest>(
          streamCtx, k,
          [](Stub& st, grpc::ClientContext* cc, grpc::CompletionQueue* q) {
            return st.PrepareAsyncBatchRunStream(cc, q);
          },
          cq,
          [this, &k](const auto& s, const BatchRunRequest& req) {
            Context logCtx = requestLogContext(k, &req.tableid(), nullptr);
            auto slot = commandSlot(k, *s, req.request(), logCtx);
            if (!slot) return;
            entity::BatchCommand cmd;
            cmd.Table = req.tableid();
            if (req.id_size() > 0) cmd.Ids.emplace(req.id().begin(), req.id().end());
            cmd.SerialNo = req.serialno();
            cmd.Command = req.command();
            handleAsync(k, s, req.request(), std::move(logCtx), std::move(slot),
                        [this, cmd = std::move(cmd)](const Context& ctx, Done done) {
                          driver->BatchRunAsync(ctx, *app, cmd, std::move(done));
                        });
          });
    case Kind::Debug:
      return openStreamOf<::driver::Debug, ::driver::Debug>(
          streamCtx, k,
          [](Stub& st, grpc::ClientContext* cc, grpc::CompletionQueue* q) {
            return st.PrepareAsyncDebugStream(cc, q);
          },
          cq,
          [this, &k](const auto& s, const ::driver::Debug& req) {
            handle(k, s, req.request(), requestLogContext(k, nullptr, nullptr),
                   [this, data = req.data()](const Context& ctx) -> V {
                     return driver->Debug(ctx, *app, data);
                   });
          });
    case Kind::Proxy:
      return openStreamOf<HttpProxyResult, HttpProxyRequest>(
          streamCtx, k,
          [](Stub& st, grpc::ClientContext* cc, grpc::CompletionQueue* q) {
            return st.PrepareAsyncHttpProxyStream(cc, q);
          },
          cq,
          [this, &k](const auto& s, const HttpProxyRequest& req) {
            handle(k, s, req.request(), requestLogContext(k, nullptr, nullptr),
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

}  // namespace drivergrpc
