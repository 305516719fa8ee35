// Commands: write requests to a gateway over a short-lived MQTT connection, each command a small
// state machine on the loop (connect, publish the operations one after another, disconnect).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <span>

#include "logger/logger.h"
#include "mqtt/client.h"
#include "mqtt/loop.h"
#include "ravo/down.h"
#include "ravo/driver_metrics.h"
#include "ravo/ravo_driver.h"
#include "utils/hex.h"
#include "utils/number_text.h"

namespace service {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectLimit = 30s;
constexpr std::chrono::milliseconds kCloseLimit = 5s;
// CONNACK 1: the broker does not speak the protocol version asked for.
constexpr int kConnackBadProtocol = 1;
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
constexpr std::string_view kCanceled = "context canceled";

// MQTT 3.1 needs a client id of its own (1 to 23 characters): "ravo-" and 16 hex digits.
std::string fallbackClientId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const uint64_t v = rng();
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(v >> (56 - 8 * i));
  return "ravo-" + utils::HexEncode(std::span<const uint8_t>(bytes));
}

// The text a parameter value is written as: fixed notation with six decimals for numbers, "1"
// and "0" for truth values, text as it is.
std::optional<std::string> paramText(const utils::Value& v) {
  switch (v.kind()) {
    case utils::Kind::String:
      return v.AsString();
    case utils::Kind::Float64:
      return fmt::format("{:.6f}", v.AsFloat64());
    case utils::Kind::Float32:
      return fmt::format("{:.6f}", v.AsFloat32());
    case utils::Kind::Bool:
      return std::string(v.AsBool() ? "1" : "0");
    default:
      return std::nullopt;
  }
}

std::string commandsText(const std::vector<model::Command>& cmds) {
  std::string s = "[";
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i) s += ' ';
    fmt::format_to(std::back_inserter(s), "{}", cmds[i]);
  }
  s += ']';
  return s;
}

}  // namespace

utils::Result<int64_t> ParseUid(std::string_view uid) {
  auto v = utils::ParseInt64(uid);
  if (!v)
    return utils::Fail(utils::ParseError("ParseInt", uid, v.error(), utils::QuoteInput::AsIs));
  return *v;
}

utils::Result<std::vector<model::Op>> CommandOps(const logger::Logger& log,
                                                 std::string_view command) {
  model::Command doc;
  if (auto r = json::DecodeInto(command, doc); !r) return utils::Fail(std::move(r.error()));

  for (model::Op& op : doc.Ops) {
    auto it = doc.Params.find(op.Param);
    if (it == doc.Params.end()) continue;
    std::optional<std::string> text = paramText(it->second);
    if (!text) return utils::Fail("发送指令失败:op值转string失败");
    log.Infof("op值转string成功:{}\n", *text);
    op.Value = std::move(*text);
    if (log.Enabled(logger::Level::Info)) {
      std::string shown;
      entity::AppendValue(shown, it->second);
      log.Infof("指令:varId={},value={}\n", op.Id, shown);
    }
  }
  return std::move(doc.Ops);
}

using CommandDone = std::function<void(utils::Result<utils::Value>)>;

// One command on the loop. Phases: Connecting (3.1.1, once more with 3.1 when the broker refuses
// the version), Sending (one QoS 1 write request at a time, the next after the acknowledgement),
// Closing (DISCONNECT, at most kCloseLimit), Finished (the outcome handed to `done`). The
// connection is closed on every way out; the request's deadline ends Connecting and Sending.
//
// Loop thread only. The driver's set owns it; it leaves the set in a task of its own once
// finished, and callbacks that run inside the library go on in tasks of their own as well.
class CommandRun final : public mqtt::Client::Handler,
                         public std::enable_shared_from_this<CommandRun> {
 public:
  CommandRun(mqtt::Loop& loop, std::weak_ptr<RavoDriver::Commands> set, logger::Logger log,
             std::string deviceId, model::Settings settings, utils::TlsConfig tls,
             std::vector<model::Op> ops, std::optional<utils::Clock::time_point> deadline,
             CommandDone done, const CommandMetrics* metrics, utils::Clock::time_point started)
      : loop_(loop),
        set_(std::move(set)),
        log_(std::move(log)),
        deviceId_(std::move(deviceId)),
        settings_(std::move(settings)),
        tls_(std::move(tls)),
        ops_(std::move(ops)),
        deadline_(deadline),
        done_(std::move(done)),
        metrics_(metrics),
        started_(started) {}

  void Start() {
    mqtt::Options o;
    o.host = settings_.Ip;
    o.port = int(std::clamp<int64_t>(settings_.Port, -1, 65536));
    o.clientId.clear();  // the broker assigns one: the session must be clean
    o.cleanSession = true;
    o.keepAlive = 30;
    o.protocol = 4;
    o.connectTimeout = kConnectLimit;
    // MQTT 3.1.1 allows a password only together with a user name; without one the password
    // is not sent.
    if (!settings_.Username.empty()) {
      o.username = settings_.Username;
      o.password = settings_.Password;
    }
    o.tls = tls_;
    client_ = std::make_unique<mqtt::Client>(loop_, std::move(o), *this);
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - utils::Clock::now());
      deadlineAlarm_ = loop_.After(std::max(left, 0ms), [this] { onDeadline(); });
    }
    client_->Connect();
  }

  // Any thread: starts the command on the loop, unless the driver has closed meanwhile; then
  // `done` is told "context canceled" and nothing is counted (the driver may be gone).
  static void Launch(std::shared_ptr<CommandRun> run) {
    mqtt::Loop& loop = run->loop_;
    loop.Post([run = std::move(run)] {
      auto set = run->set_.lock();
      if (!set || set->closed) {
        run->phase_ = Phase::Finished;
        CommandDone done = std::move(run->done_);
        run->done_ = nullptr;
        if (done) done(utils::Fail(std::string(kCanceled)));
        return;
      }
      set->running.emplace(run.get(), run);
      run->Start();
    });
  }

  // Ends the command at once (the driver is closing), without waiting for the broker.
  void Cancel() {
    if (phase_ == Phase::Finished) return;
    result_ = utils::Fail(std::string(kCanceled));
    failure_ = CommandFailure::Canceled;
    finish();
  }

 private:
  enum class Phase { Connecting, Sending, Closing, Finished };

  // Inside the library: go on in a task.
  void OnConnect() override {
    later([](CommandRun& c) { c.connected(); });
  }
  void OnPublished(int mid) override {
    later([mid](CommandRun& c) { c.acked(mid); });
  }

  void OnConnectFailed(int connack, const std::string& why) override {
    if (phase_ != Phase::Connecting) return;
    if (connack == kConnackBadProtocol && !fellBack_) {
      fellBack_ = true;
      client_->SetProtocol(3, fallbackClientId());
      client_->Connect();
      return;
    }
    log_.Infof("设备={},发送指令,mq链接失败:{}\n", deviceId_, why);
    result_ = utils::Fail(why);
    failure_ = CommandFailure::Connect;
    finish();
  }

  void OnLost(const std::string& why) override {
    if (phase_ == Phase::Finished || phase_ == Phase::Closing) return;
    result_ = utils::Fail(why);
    failure_ = CommandFailure::Lost;
    finish();
  }

  void OnClosed() override {
    if (phase_ == Phase::Closing) finish();
  }

  template <class Fn>
  void later(Fn fn) {
    loop_.Post([w = weak_from_this(), fn = std::move(fn)] {
      if (auto self = w.lock()) fn(*self);
    });
  }

  void connected() {
    if (phase_ != Phase::Connecting) return;
    phase_ = Phase::Sending;
    auto devId = ParseUid(settings_.Uid);
    if (!devId) {
      failure_ = CommandFailure::Invalid;
      close(utils::Fail(devId.error()));
      return;
    }
    devId_ = *devId;
    topic_ = fmt::format("/{}/down", settings_.GatewaySn);
    sendNext();
  }

  void sendNext() {
    if (next_ == ops_.size()) {
      close(utils::Value());
      return;
    }
    const model::Op& op = ops_[next_];
    ravo::RavoDown down;
    down.CmdID = ravo::kCmdWrite;
    down.DevID = devId_;
    down.VarID = op.Id;
    down.WriteValue = op.Value;
    down.Ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    if (down.WriteValue.empty()) {
      // The operations before this one have been sent.
      std::string msg = fmt::format("设备={},发送指令,down.WriteValue为空\n", deviceId_);
      log_.Infof("{}", msg);
      failure_ = CommandFailure::Invalid;
      close(utils::Fail(std::move(msg)));
      return;
    }
    auto payload = json::Encode(down);
    if (!payload) {
      close(utils::Fail(payload.error()));
      return;
    }
    auto mid = client_->Publish(topic_.c_str(), *payload, 1);
    if (!mid) {
      close(utils::Fail(mid.error()));
      return;
    }
    pendingMid_ = *mid;
    pending_ = std::move(down);
  }

  void acked(int mid) {
    if (phase_ != Phase::Sending || mid != pendingMid_) return;
    pendingMid_ = -1;
    log_.Infof("设备={},发送指令,topic={},down={},发送成功\n", deviceId_, topic_, pending_);
    ++next_;
    sendNext();
  }

  void onDeadline() {
    if (phase_ == Phase::Connecting) {
      log_.Infof("设备={},发送指令,mq链接失败:{}\n", deviceId_, kDeadlineExceeded);
      result_ = utils::Fail(std::string(kDeadlineExceeded));
      failure_ = CommandFailure::Deadline;
      finish();
    } else if (phase_ == Phase::Sending) {
      failure_ = CommandFailure::Deadline;
      close(utils::Fail(std::string(kDeadlineExceeded)));
    }
  }

  // The outcome is known: a connected client says goodbye first.
  void close(utils::Result<utils::Value> r) {
    if (phase_ == Phase::Closing || phase_ == Phase::Finished) return;
    result_ = std::move(r);
    phase_ = Phase::Closing;
    deadlineAlarm_.reset();
    if (!client_->Connected()) {
      finish();
      return;
    }
    closeLimit_ = loop_.After(kCloseLimit, [this] { finish(); });
    client_->Disconnect();  // OnClosed follows
  }

  // Never called inside the library (the client is dropped here).
  void finish() {
    if (phase_ == Phase::Finished) return;
    phase_ = Phase::Finished;
    deadlineAlarm_.reset();
    closeLimit_.reset();
    if (client_) client_->Abort();
    loop_.Post([set = set_, self = weak_from_this()] {
      auto s = set.lock();
      auto me = self.lock();
      if (s && me) s->running.erase(me.get());
    });
    if (metrics_) {
      if (result_) {
        metrics_->sent->Inc();
      } else {
        metrics_->failed[size_t(failure_)]->Inc();
      }
      metrics_->duration->Observe(
          std::chrono::duration<double>(loop_.time().Now() - started_).count());
    }
    CommandDone done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(result_));
  }

  mqtt::Loop& loop_;
  const std::weak_ptr<RavoDriver::Commands> set_;
  const logger::Logger log_;
  const std::string deviceId_;
  const model::Settings settings_;
  const utils::TlsConfig tls_;
  const std::vector<model::Op> ops_;
  const std::optional<utils::Clock::time_point> deadline_;
  CommandDone done_;
  const CommandMetrics* const metrics_;  // null: not counted
  const utils::Clock::time_point started_;

  Phase phase_ = Phase::Connecting;
  // Why the command failed when result_ holds an error; set where the failure is found (a
  // failure to build or publish a write request unless said otherwise).
  CommandFailure failure_ = CommandFailure::Publish;
  bool fellBack_ = false;
  int64_t devId_ = 0;
  std::string topic_;
  size_t next_ = 0;
  int pendingMid_ = -1;
  ravo::RavoDown pending_;
  utils::Result<utils::Value> result_;
  std::unique_ptr<mqtt::Alarm> deadlineAlarm_;
  std::unique_ptr<mqtt::Alarm> closeLimit_;
  std::unique_ptr<mqtt::Client> client_;  // last: dropped first
};

namespace {

// A command that passed its checks: the device it goes to (inside the devices snapshot of the
// caller) and its operations with their values as text.
struct Checked {
  const model::Device* device = nullptr;
  std::vector<model::Op> ops;
};
struct Refused {
  utils::Error error;
  CommandFailure why;
};

// The checks of a command before any connection: its document and parameters, a configuration,
// the device (the last one of the configuration with the command's id).
std::expected<Checked, Refused> checkCommand(const logger::Logger& log, const entity::Command& cmd,
                                             const model::DeviceList* devices) {
  log.Infof("执行指令:{}", cmd.Command);
  auto ops = CommandOps(log, cmd.Command);
  if (!ops) return std::unexpected(Refused{std::move(ops.error()), CommandFailure::Invalid});
  if (!devices) {
    return std::unexpected(
        Refused{utils::Error("发送指令失败:p.devices为nil"), CommandFailure::NoDevice});
  }
  const model::Device* device = nullptr;
  for (const model::Device& d : *devices) {
    if (d.Id != cmd.Id) continue;
    device = &d;
    if (log.Enabled(logger::Level::Info)) {
      log.Infof("设备={},指令:{}\n", d.Id, commandsText(d.Commands()));
    }
  }
  if (!device) {
    return std::unexpected(
        Refused{utils::Error("发送指令失败:未找到对应的设备"), CommandFailure::NoDevice});
  }
  return Checked{device, std::move(*ops)};
}

void logBatchFailure(const std::string& table, const std::string& id, const utils::Error& e) {
  // One failed device never fails the batch.
  logger::Default().Errorf("发送指令错误,表[{}],设备Id[{}]:{}", table, id, e);
}

// The outcome of an operation that answers through `done` on the loop, waited for by a thread
// that is not the loop's.
template <class Begin>
utils::Result<utils::Value> waitFor(mqtt::Loop& loop, std::string_view what, Begin begin) {
  // The outcome comes from the loop: waiting for it there would wait forever.
  if (loop.InLoop())
    return utils::Fail(fmt::format("RavoDriver::{} called on the loop thread", what));
  auto outcome = std::make_shared<std::promise<utils::Result<utils::Value>>>();
  auto future = outcome->get_future();
  begin([outcome](utils::Result<utils::Value> r) { outcome->set_value(std::move(r)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The loop stopped before the command could finish.
    return utils::Fail(std::string(kCanceled));
  }
}

}  // namespace

// A batch on the loop: its devices one after the other, each a command machine started once the
// one before has ended, so that a batch holds one connection at a time and no thread at all
// while it waits. A device that failed its checks (in the caller's thread, before the batch came
// to the loop) is only logged here, in its turn.
//
// Loop thread only, but for the constructor. Work it posts never reaches back into the driver:
// once the driver has closed, what is left of the batch is answered "context canceled".
class BatchRunner final : public std::enable_shared_from_this<BatchRunner> {
 public:
  struct Item {
    std::string id;
    const model::Device* device = nullptr;  // null: refused by its checks
    utils::Error error;                     // why, when refused
  };

  BatchRunner(mqtt::Loop& loop, std::weak_ptr<RavoDriver::Commands> set, logger::Logger log,
              utils::TlsConfig tls, const CommandMetrics* metrics, std::string table,
              std::shared_ptr<const model::DeviceList> devices, std::vector<model::Op> ops,
              std::vector<Item> items, std::optional<utils::Clock::time_point> deadline,
              CommandDone done)
      : loop_(loop),
        set_(std::move(set)),
        log_(std::move(log)),
        tls_(std::move(tls)),
        metrics_(metrics),
        table_(std::move(table)),
        devices_(std::move(devices)),
        ops_(std::move(ops)),
        items_(std::move(items)),
        deadline_(deadline),
        done_(std::move(done)) {}

  void Next() {
    while (next_ < items_.size()) {
      const Item& item = items_[next_++];
      if (!item.device) {
        logBatchFailure(table_, item.id, item.error);
        continue;
      }
      auto run = std::make_shared<CommandRun>(
          loop_, set_, log_, item.device->Id, item.device->DeviceConfig.Settings, tls_, ops_,
          deadline_,
          [self = shared_from_this(), id = item.id](utils::Result<utils::Value> r) {
            if (!r) logBatchFailure(self->table_, id, r.error());
            self->Next();
          },
          metrics_, loop_.time().Now());
      CommandRun::Launch(std::move(run));
      return;
    }
    CommandDone done = std::move(done_);
    done_ = nullptr;
    if (done) done(utils::Value());
  }

 private:
  mqtt::Loop& loop_;
  const std::weak_ptr<RavoDriver::Commands> set_;
  const logger::Logger log_;
  const utils::TlsConfig tls_;
  const CommandMetrics* const metrics_;
  const std::string table_;
  const std::shared_ptr<const model::DeviceList> devices_;  // holds the items' devices
  const std::vector<model::Op> ops_;
  const std::vector<Item> items_;
  const std::optional<utils::Clock::time_point> deadline_;
  CommandDone done_;
  size_t next_ = 0;
};

void RavoDriver::cancelCommands() {
  commands_->closed = true;
  auto running = std::move(commands_->running);
  commands_->running.clear();
  for (auto& [_, cmd] : running) cmd->Cancel();
}

void RavoDriver::countRefused(CommandFailure why, utils::Clock::time_point started) {
  if (!commandMetrics_) return;
  commandMetrics_->failed[size_t(why)]->Inc();
  commandMetrics_->duration->Observe(
      std::chrono::duration<double>(loop_->time().Now() - started).count());
}

void RavoDriver::RunAsync(const utils::Context& ctx, driver::App&, const entity::Command& cmd,
                          std::function<void(utils::Result<utils::Value>)> done) {
  const utils::Clock::time_point started = loop_->time().Now();
  const logger::Logger log = logger::WithContext(ctx);
  const std::shared_ptr<const model::DeviceList> devices = devices_.load();
  auto checked = checkCommand(log, cmd, devices.get());
  if (!checked) {
    countRefused(checked.error().why, started);
    // Every outcome reaches `done` on the loop thread.
    loop_->Post([done = std::move(done), e = std::move(checked.error().error)]() mutable {
      done(utils::Fail(std::move(e)));
    });
    return;
  }
  const model::Device& device = *checked->device;
  CommandRun::Launch(std::make_shared<CommandRun>(
      *loop_, commands_, log, device.Id, device.DeviceConfig.Settings, opts_.gatewayTls,
      std::move(checked->ops), ctx.Deadline(), std::move(done), commandMetrics_.get(), started));
}

utils::Result<utils::Value> RavoDriver::Run(const utils::Context& ctx, driver::App& app,
                                            const entity::Command& cmd) {
  return waitFor(*loop_, "Run",
                 [&](CommandDone done) { RunAsync(ctx, app, cmd, std::move(done)); });
}

void RavoDriver::BatchRunAsync(const utils::Context& ctx, driver::App&,
                               const entity::BatchCommand& cmd,
                               std::function<void(utils::Result<utils::Value>)> done) {
  if (!cmd.Ids || cmd.Ids->empty()) {
    loop_->Post([done = std::move(done)] { done(utils::Value()); });
    return;
  }
  const logger::Logger log = logger::WithContext(ctx);
  std::shared_ptr<const model::DeviceList> devices = devices_.load();
  // Each device's command is checked as its own Run would check it (and logged so); the checks
  // read the same document, so the operations of one that passed serve them all.
  std::vector<BatchRunner::Item> items;
  items.reserve(cmd.Ids->size());
  std::vector<model::Op> ops;
  for (const std::string& id : *cmd.Ids) {
    const utils::Clock::time_point started = loop_->time().Now();
    auto checked =
        checkCommand(log, entity::Command{cmd.Table, id, cmd.SerialNo, cmd.Command}, devices.get());
    if (!checked) {
      countRefused(checked.error().why, started);
      items.push_back({id, nullptr, std::move(checked.error().error)});
      continue;
    }
    if (ops.empty()) ops = std::move(checked->ops);
    items.push_back({id, checked->device, utils::Error()});
  }
  auto batch = std::make_shared<BatchRunner>(
      *loop_, commands_, log, opts_.gatewayTls, commandMetrics_.get(), cmd.Table,
      std::move(devices), std::move(ops), std::move(items), ctx.Deadline(), std::move(done));
  loop_->Post([batch = std::move(batch)] { batch->Next(); });
}

utils::Result<utils::Value> RavoDriver::BatchRun(const utils::Context& ctx, driver::App& app,
                                                 const entity::BatchCommand& cmd) {
  return waitFor(*loop_, "BatchRun",
                 [&](CommandDone done) { BatchRunAsync(ctx, app, cmd, std::move(done)); });
}

}  // namespace service
