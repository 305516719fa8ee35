// Gateway sessions on the loop and the uplink report handler.
#include <algorithm>
#include <chrono>
#include <random>
#include <span>

#include "logger/logger.h"
#include "mqtt/client.h"
#include "mqtt/loop.h"
#include "ravo/driver_metrics.h"
#include "ravo/ravo_driver.h"
#include "ravo/up.h"
#include "ravo/uplink_scratch.h"
#include "ravo/var_value.h"
#include "utils/duration.h"
#include "utils/text.h"

namespace service {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFirstPause = 1s;
// Short enough that every session is back within half a minute of its broker's return, long
// enough that ten thousand sessions to a broker that is away cost a few hundred attempts a second.
constexpr std::chrono::milliseconds kLongestPause = 20s;

// The pause before the next attempt after `step` (RetryPause). Loop thread only.
std::chrono::milliseconds Jittered(std::chrono::milliseconds step) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return RetryPause(step, rng());
}

constexpr std::string_view kSentPrefix = "向驱动管理发送数据成功:";

// Bytes of a report shown in a log line; the rest is told by its size.
constexpr size_t kLoggedPayload = 4096;

}  // namespace

std::chrono::milliseconds RetryPause(std::chrono::milliseconds step, uint64_t draw) {
  const auto half = step.count() / 2;
  return std::chrono::milliseconds(half + int64_t(draw % uint64_t(half + 1)));
}

mqtt::Options GatewaySessionOptions(const model::Settings& first, const utils::TlsConfig& tls) {
  mqtt::Options o;
  o.host = first.Ip;
  o.port = int(std::clamp<int64_t>(first.Port, -1, 65536));
  // Client id empty (the broker assigns one), so the session must be clean. Nothing is
  // persisted: reports are not replayed after a restart.
  o.clientId.clear();
  o.cleanSession = true;
  o.protocol = 4;  // 3.1.1, no fallback
  o.keepAlive = 60;
  o.connectTimeout = 20s;
  // MQTT 3.1.1 allows a password only together with a user name; without one the password
  // is not sent.
  if (!first.Username.empty()) {
    o.username = first.Username;
    o.password = first.Password;
  }
  // While the bus holds too much in flight, the loop stops reading this socket: the gateway's
  // broker is slowed down by TCP instead of reports piling up here.
  o.gated = true;
  o.tls = tls;
  return o;
}

// One MQTT session to a gateway broker, shared by the devices of one group. It lives on the loop
// thread as long as the driver: a session that broke ends the process.
//
// A broker that does not answer at start is retried with a pause growing from 1 s to 20 s, each
// drawn from the upper half of its step (alarms of the loop, so on its time source); the uplink
// topic is subscribed on the first successful connection, whenever that comes. A session that broke
// is not renewed: the process is ending by then.
class GatewayConn final : public mqtt::Client::Handler {
 public:
  GatewayConn(RavoDriver& drv, mqtt::Loop& loop, const utils::Context& ctx,
              std::shared_ptr<const model::DeviceList> group)
      : drv_(drv),
        loop_(loop),
        ctx_(utils::WithoutCancel(ctx)),
        log_(logger::WithContext(ctx_)),
        group_(std::move(group)),
        first_(group_->front().DeviceConfig.Settings),
        topic_(fmt::format("/sys/{}/up", first_.GatewaySn)),
        staleAfter_(drv_.opts_.staleAfter),
        last_(loop_.time().Now()),
        lastSeen_(std::make_shared<std::atomic<int64_t>>(last_.time_since_epoch().count())) {
    if (drv_.opts_.metrics) {
      // Read on the scraping thread: the time source outlives the sessions on its loop.
      metrics_ = GatewayMetrics::Make(
          *drv_.opts_.metrics, fmt::format("{}:{}", first_.Ip, first_.Port), first_.GatewaySn,
          [time = &loop_.time(), seen = lastSeen_] {
            const auto since = time->Now().time_since_epoch() -
                               utils::Clock::duration(seen->load(std::memory_order_relaxed));
            return std::chrono::duration<double>(since).count();
          });
      scratch_.metrics = metrics_.get();
      drv_.addSession(metrics_);
    }
  }

  // Loop thread: makes the client and starts the first attempt.
  void Open() {
    armStale(staleAfter_);
    mqtt::Options o = GatewaySessionOptions(first_, drv_.opts_.gatewayTls);
    // A report above gateway.maxPayload is skipped before its bytes are taken into memory: the
    // bound counts the PUBLISH's topic and packet id as well. (With TLS the client cannot look
    // into the stream: OnMessage refuses such a report once it has been read.)
    o.maxPacket = drv_.opts_.maxPayload + publishOverhead(true);
    client_ = std::make_unique<mqtt::Client>(loop_, std::move(o), *this);
    client_->Connect();
  }

 private:
  // Inside the library: subscribing queues a packet, which is allowed here.
  void OnConnect() override {
    if (metrics_) metrics_->connected->Set(1);
    if (connectedOnce_) return;
    connectedOnce_ = true;
    log_.Infof("ip={},port={},topic={}:队列链接成功\n", first_.Ip, first_.Port, topic_);
    auto mid = client_->Subscribe(topic_, 0);
    if (!mid) {
      SubscribeFailed(mid.error().Text());
      return;
    }
    subscribeMid_ = *mid;
  }

  // Reported once per failed attempt; the next one follows after the pause.
  void OnConnectFailed(int, const std::string& why) override {
    if (metrics_) metrics_->connected->Set(0);
    log_.Infof("链接队列:{}:{},链接失败:{}\n", first_.Ip, first_.Port, why);
    const auto pause = Jittered(pause_);
    pause_ = std::min(pause_ * 2, kLongestPause);
    retry_ = loop_.After(pause, [this] { client_->Connect(); });
  }

  void OnLost(const std::string& why) override {
    if (metrics_) metrics_->connected->Set(0);
    drv_.ConnectionLost(why);
  }

  // Inside the library: a packet above the bound was skipped unread (the subscription is QoS 0,
  // so no acknowledgement is owed for it). A PUBLISH on the uplink topic is shown by the size of
  // its payload; a packet of another kind that large (no broker sends one) by its whole length.
  void OnTooLarge(uint8_t fixedHeader, uint64_t remainingLength) override {
    constexpr uint8_t kPublish = 3;
    uint64_t size = remainingLength;
    if ((fixedHeader >> 4) == kPublish) {
      const uint64_t overhead = publishOverhead(((fixedHeader >> 1) & 3) != 0);
      size = remainingLength > overhead ? remainingLength - overhead : 0;
    }
    if (!drv_.dg_.load()) return;
    seen();
    tooLarge(size);
  }

  // The bytes of a PUBLISH on the uplink topic besides its payload: the topic with its length,
  // and the packet id of QoS 1 and 2.
  uint64_t publishOverhead(bool withPacketId) const {
    return 2 + topic_.size() + (withPacketId ? 2 : 0);
  }

  // A report neither parsed nor shown: only its size says what it was.
  void tooLarge(uint64_t size) {
    drv_.oversize_.fetch_add(1, std::memory_order_relaxed);
    if (metrics_) {
      metrics_->reports->Inc();
      metrics_->Dropped(Drop::TooLarge);
    }
    log_.Errorf("上行数据过大,已丢弃: 地址={}:{}, 网关={}, {} 字节, 上限 {} 字节", first_.Ip,
                first_.Port, first_.GatewaySn, size, drv_.opts_.maxPayload);
  }

  void OnSubscribed(int mid, int granted) override {
    if (mid != subscribeMid_ || granted < 128) return;
    SubscribeFailed(fmt::format("subscription refused (return code {})", granted));
  }

  // Inside the library, on the loop thread: handled at once, in the order of the gateway.
  void OnMessage(std::string_view, std::string_view payload) override {
    driver::App* app = drv_.dg_.load();
    if (!app) return;
    seen();
    // Over TLS; or over plain TCP a QoS 0 report one or two bytes above (the client's bound
    // leaves room for a packet id).
    if (payload.size() > drv_.opts_.maxPayload) return tooLarge(payload.size());
    if (metrics_) metrics_->reports->Inc();
    // A report that makes the handler throw (out of memory, a library fault) is lost and
    // logged; the session and the process go on. Nothing is thrown into the library.
    try {
      drv_.HandleUplink(ctx_, *app, log_, *group_, payload, scratch_);
    } catch (const std::exception& e) {
      log_.Errorf("处理上报数据异常: {}", e.what());
    } catch (...) {
      log_.Errorf("处理上报数据异常: unknown exception");
    }
  }

  // A report came: the time is kept for the idle gauge, and a stale gateway is back.
  void seen() {
    last_ = loop_.time().Now();
    lastSeen_->store(last_.time_since_epoch().count(), std::memory_order_relaxed);
    if (!stale_) return;
    stale_ = false;
    if (metrics_) metrics_->stale->Set(0);
    log_.Infof("网关上报恢复: 地址={}:{}, 网关={}, 中断{}", first_.Ip, first_.Port,
               first_.GatewaySn, utils::FormatDuration(last_ - staleSince_));
    armStale(staleAfter_);
  }

  // The staleness check runs once per staleAfter at most, not per report: when the alarm
  // finds a report newer than its start, it is set again for the rest of the period.
  void armStale(utils::Clock::duration in) {
    if (staleAfter_ <= std::chrono::milliseconds::zero()) return;
    staleAlarm_ =
        loop_.After(std::chrono::ceil<std::chrono::milliseconds>(in), [this] { checkStale(); });
  }

  void checkStale() {
    const auto now = loop_.time().Now();
    const auto idle = now - last_;
    if (idle < staleAfter_) {
      armStale(staleAfter_ - idle);
      return;
    }
    stale_ = true;
    staleSince_ = last_;
    if (metrics_) metrics_->stale->Set(1);
    log_.Warnf("网关上报中断: 地址={}:{}, 网关={}, 已{}没有上报", first_.Ip, first_.Port,
               first_.GatewaySn, utils::FormatDuration(idle));
    // No alarm while stale: the next report ends it (seen).
  }

  void SubscribeFailed(const std::string& why) {
    log_.Infof("ip={},port={},topic={}:队列订阅失败:{}\n", first_.Ip, first_.Port, topic_, why);
  }

  RavoDriver& drv_;
  mqtt::Loop& loop_;
  const utils::Context ctx_;
  const logger::Logger log_;
  const std::shared_ptr<const model::DeviceList> group_;
  const model::Settings first_;  // supplies address, credentials and serial number
  const std::string topic_;

  bool connectedOnce_ = false;
  int subscribeMid_ = -1;
  std::chrono::milliseconds pause_ = kFirstPause;
  UplinkScratch scratch_;
  std::unique_ptr<mqtt::Alarm> retry_;

  // Staleness (loop thread), and the last report's time for the scraping thread.
  const std::chrono::milliseconds staleAfter_;
  utils::Clock::time_point last_;
  utils::Clock::time_point staleSince_;
  bool stale_ = false;
  const std::shared_ptr<std::atomic<int64_t>> lastSeen_;
  std::shared_ptr<GatewayMetrics> metrics_;  // null without a registry; read by Gateways
  std::unique_ptr<mqtt::Alarm> staleAlarm_;
  // Last: dropped first, so that no callback reaches a half-destroyed session.
  std::unique_ptr<mqtt::Client> client_;
};

void RavoDriver::singleMq(const utils::Context& ctx,
                          std::shared_ptr<const model::DeviceList> group) {
  if (!group || group->empty()) return;
  loop_->Post([this, ctx = utils::WithoutCancel(ctx), group = std::move(group)]() mutable {
    if (stoppedReading_) return;  // the process is ending: no new session
    auto conn = std::make_shared<GatewayConn>(*this, *loop_, ctx, std::move(group));
    conn->Open();
    conns_.push_back(std::move(conn));
  });
}

void RavoDriver::closeConns() {
  // On the loop thread, after the session creations posted before: the sessions, and the
  // commands in progress (answered as cancelled), go there.
  loop_->Call([this] {
    stoppedReading_ = true;
    conns_.clear();
    cancelCommands();
  });
}

void RavoDriver::StopReading() { closeConns(); }

void RavoDriver::HandleUplink(const utils::Context& ctx, driver::App& app,
                              const logger::Logger& log, const model::DeviceList& group,
                              std::string_view payload) {
  UplinkScratch scratch;
  HandleUplink(ctx, app, log, group, payload, scratch);
}

void RavoDriver::HandleUplink(const utils::Context& ctx, driver::App& app,
                              const logger::Logger& log, const model::DeviceList& group,
                              std::string_view payload, UplinkScratch& scratch) {
  const bool info = log.Enabled(logger::Level::Info);
  // A long report is shown by its head and its full size: one line never grows with the input.
  const std::string_view shown = utils::Head(payload, kLoggedPayload);
  const auto cut = [&]() -> std::string {
    return shown.size() == payload.size() ? std::string()
                                          : fmt::format("...(共{}字节)", payload.size());
  };
  if (info) log.Infof("收到上行数据:{}{}\n", shown, cut());

  const GatewayMetrics* m = scratch.metrics;
  ravo::RavoUp& up = scratch.up;
  if (auto r = ravo::DecodeReport(payload, up); !r) {
    if (m) m->Dropped(Drop::NotJson);
    if (info) log.Infof("数据上行数据反序列化失败:{}{},{}\n", shown, cut(), r.error());
    return;
  }
  if (info) log.Infof("上行数据解析,结果:{}\n", up);
  if (up.CmdID != ravo::kCmdReport) {
    if (m) m->Dropped(Drop::OtherKind);
    return;
  }
  bool matched = false;
  bool refused = false;

  entity::Point& p = scratch.point;
  for (const ravo::Dev& entry : up.DevList) {
    const fmt::format_int uidText(entry.DevID);
    const std::string_view uid(uidText.data(), uidText.size());
    for (const model::Device& dev : group) {
      if (dev.DeviceConfig.Settings.Uid != uid) continue;
      matched = true;
      p.ID = dev.Id;
      auto& fields = p.Fields ? *p.Fields : p.Fields.emplace();
      // The fields of the previous point are overwritten in place: a tag assigned over the same
      // tag of the last report reuses its strings instead of allocating them again.
      size_t used = 0;
      std::vector<std::string_view>& tagTexts = scratch.tagTexts;
      tagTexts.clear();
      // Devices resolved from a configuration carry their tags' texts; others render them.
      const std::vector<model::Tag>& tags = dev.Tags();
      const std::span<const std::string> texts = dev.TagTexts();
      const bool rendered = texts.size() == tags.size();
      for (size_t ti = 0; ti < tags.size(); ++ti) {
        const model::Tag& tag = tags[ti];
        for (const ravo::Var& var : entry.VarList) {
          if (var.VarID != tag.VarId) continue;
          auto v = ParseVarValue(var.VarValue);
          if (!v) {
            refused = true;
            if (info) log.Infof("值非数字:{}", var.VarValue);
            continue;
          }
          if (used == fields.size()) fields.emplace_back();
          entity::Field& f = fields[used++];
          f.Tag = static_cast<const entity::Tag&>(tag);
          f.Value = utils::Value::Float64(*v);
          if (rendered) tagTexts.push_back(texts[ti]);
        }
      }
      fields.resize(used);
      if (auto w = app.WritePoints(ctx, p); !w) {
        refused = true;
        if (info) log.Infof("向驱动管理发送数据失败:id={},fields={}，{}", dev.Id, p, w.error());
        app.LogError(dev.Table, dev.Id, utils::Value::String(w.error().Text()));
        break;  // the other devices of this entry get no point from this report
      }
      // The point's text is made once: the driver log message needs it whatever the level, and
      // the local line shows the same text.
      std::string& sent = scratch.sent;
      sent.assign(kSentPrefix);
      entity::AppendRecord(sent, p, tagTexts);
      app.LogInfo(dev.Table, p.ID, utils::Value::String(sent));
      if (m) m->points->Inc();
      if (info) {
        log.Infof("向驱动管理发送数据成功:id={},fields={}", dev.Id,
                  std::string_view(sent).substr(kSentPrefix.size()));
      }
    }
  }
  if (m && !matched) m->Dropped(Drop::NoDevice);
  if (m && refused) m->Dropped(Drop::BadValue);
}

void RavoDriver::ConnectionLost(const std::string& cause) {
  // Without resubscription no report would arrive on a renewed session: start afresh instead.
  logger::Default().Errorf("消息队列连接错误,{}", cause.empty() ? "connection lost" : cause);
  writeReload();
  exitAfter(opts_.stopExitDelay);
}

}  // namespace service
