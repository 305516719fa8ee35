// Gateway connections and the uplink report handler.
#include <mqtt/async_client.h>

#include <boost/asio/post.hpp>

#include "logger/logger.h"
#include "ravo/ravo_driver.h"
#include "ravo/up.h"
#include "ravo/var_value.h"

namespace service {

// One MQTT session to a gateway broker, shared by the devices of one group. It lives as long as
// the driver: a session that broke ends the process.
//
// A broker that does not answer at start is retried by the client library itself (automatic
// reconnection also covers the first connection, with a pause growing from 1 s to 10 min); the
// uplink topic is subscribed on the first successful connection, whenever that comes, and never
// again (a renewed session after a loss gets no reports: the process is ending by then).
class GatewayConn : public std::enable_shared_from_this<GatewayConn> {
 public:
  GatewayConn(RavoDriver& drv, const utils::Context& ctx,
              std::shared_ptr<const model::DeviceList> group)
      : drv_(drv),
        ctx_(utils::WithoutCancel(ctx)),
        log_(logger::WithContext(ctx_)),
        group_(std::move(group)),
        first_(group_->front().DeviceConfig.Settings),
        topic_(fmt::format("/sys/{}/up", first_.GatewaySn)) {}

  void Open() {
    const std::string uri = fmt::format("tcp://{}:{}", first_.Ip, first_.Port);
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_keep_alive_interval(60);
    opts.set_connect_timeout(20);
    opts.set_automatic_reconnect(1, 600);
    // MQTT 3.1.1 allows a password only together with a user name; without one the password
    // is not sent.
    if (!first_.Username.empty()) {
      opts.set_user_name(first_.Username);
      if (!first_.Password.empty()) opts.set_password(first_.Password);
    }
    std::weak_ptr<GatewayConn> weak = weak_from_this();
    try {
      // Client id empty (the broker assigns one), so the session must be clean. Nothing is
      // persisted: reports are not replayed after a restart.
      auto client =
          std::make_unique<mqtt::async_client>(uri, "", mqtt::create_options(MQTTVERSION_3_1_1));
      // Paho calls these on its one callback thread: hand the work on and return at once.
      client->set_message_callback([weak](mqtt::const_message_ptr msg) {
        if (auto self = weak.lock()) self->Deliver(std::move(msg));
      });
      client->set_connected_handler([weak](const std::string&) {
        if (auto self = weak.lock()) self->Connected();
      });
      client->set_connection_lost_handler([weak](const std::string& cause) {
        if (auto self = weak.lock()) self->drv_.ConnectionLost(cause);
      });
      {
        std::lock_guard lock(mu_);
        client_ = std::move(client);
      }
      client_->connect(opts, nullptr, connectListener_);
    } catch (const std::exception& e) {
      // Refused before any attempt (an address that is not a URI, for one): never retried.
      ConnectFailed(e.what());
    }
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    // Paho's callbacks take mu_: never wait for the library while holding it.
    if (!client_) return;
    try {
      client_->set_message_callback(nullptr);
      client_->set_connected_handler(nullptr);
      client_->set_connection_lost_handler(nullptr);
      client_->disconnect(std::chrono::milliseconds(0))->wait_for(1000);
    } catch (const std::exception&) {
      // Not connected, or being dropped anyway.
    }
  }

 private:
  struct Listener : mqtt::iaction_listener {
    explicit Listener(GatewayConn& c, bool subscribe) : conn(c), subscribe(subscribe) {}
    void on_success(const mqtt::token&) override {}
    void on_failure(const mqtt::token& tok) override {
      std::string why = mqtt::exception(tok.get_return_code(), tok.get_reason_code()).what();
      subscribe ? conn.SubscribeFailed(why) : conn.ConnectFailed(why);
    }
    GatewayConn& conn;
    bool subscribe;
  };

  // Every successful connection, the first and the automatic ones; only the first subscribes.
  void Connected() {
    std::lock_guard lock(mu_);
    if (closed_ || subscribed_) return;
    subscribed_ = true;
    log_.Infof("ip={},port={},topic={}:队列链接成功\n", first_.Ip, first_.Port, topic_);
    try {
      client_->subscribe(topic_, 0, nullptr, subscribeListener_);
    } catch (const std::exception& e) {
      SubscribeFailed(e.what());
    }
  }

  // Reported once per failed attempt that the library tells about.
  void ConnectFailed(const std::string& why) {
    log_.Infof("链接队列:{}:{},链接失败:{}\n", first_.Ip, first_.Port, why);
  }

  void SubscribeFailed(const std::string& why) {
    log_.Infof("ip={},port={},topic={}:队列订阅失败:{}\n", first_.Ip, first_.Port, topic_, why);
  }

  void Deliver(mqtt::const_message_ptr msg) {
    boost::asio::post(drv_.pool_, [self = shared_from_this(), msg = std::move(msg)] {
      if (driver::App* app = self->drv_.dg_.load()) {
        // A report that makes the handler throw (out of memory, a library fault) is lost and
        // logged; the pool thread and the process go on.
        try {
          self->drv_.HandleUplink(self->ctx_, *app, self->log_, *self->group_,
                                  msg->get_payload_str());
        } catch (const std::exception& e) {
          self->log_.Errorf("处理上报数据异常: {}", e.what());
        } catch (...) {
          self->log_.Errorf("处理上报数据异常: unknown exception");
        }
      }
    });
  }

  RavoDriver& drv_;
  const utils::Context ctx_;
  const logger::Logger log_;
  const std::shared_ptr<const model::DeviceList> group_;
  const model::Settings first_;  // supplies address, credentials and serial number

  const std::string topic_;

  std::mutex mu_;
  bool closed_ = false;
  bool subscribed_ = false;
  Listener connectListener_{*this, false};
  Listener subscribeListener_{*this, true};
  // Declared after the listeners so that the client, which may still hold pending actions, is
  // destroyed first.
  std::unique_ptr<mqtt::async_client> client_;
};

void RavoDriver::singleMq(const utils::Context& ctx,
                          std::shared_ptr<const model::DeviceList> group) {
  if (!group || group->empty()) return;
  auto conn = std::make_shared<GatewayConn>(*this, ctx, std::move(group));
  {
    std::lock_guard lock(connsMu_);
    conns_.push_back(conn);
  }
  conn->Open();
}

void RavoDriver::closeConns() {
  std::vector<std::shared_ptr<GatewayConn>> conns;
  {
    std::lock_guard lock(connsMu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Close();
}

void RavoDriver::HandleUplink(const utils::Context& ctx, driver::App& app,
                              const logger::Logger& log, const model::DeviceList& group,
                              std::string_view payload) {
  const bool info = log.Enabled(logger::Level::Info);
  if (info) log.Infof("收到上行数据:{}\n", payload);

  ravo::RavoUp up;
  if (auto r = json::DecodeInto(payload, up); !r) {
    if (info) log.Infof("数据上行数据反序列化失败:{},{}\n", payload, r.error());
    return;
  }
  if (info) log.Infof("上行数据解析,结果:{}\n", up);
  if (up.CmdID != ravo::kCmdReport) return;

  for (const ravo::Dev& entry : up.DevList) {
    const fmt::format_int uidText(entry.DevID);
    const std::string_view uid(uidText.data(), uidText.size());
    for (const model::Device& dev : group) {
      if (dev.DeviceConfig.Settings.Uid != uid) continue;
      entity::Point p;
      p.ID = dev.Id;
      auto& fields = p.Fields.emplace();
      fields.reserve(dev.DeviceConfig.Tags.size());
      for (const model::Tag& tag : dev.DeviceConfig.Tags) {
        for (const ravo::Var& var : entry.VarList) {
          if (var.VarID != tag.VarId) continue;
          auto v = ParseVarValue(var.VarValue);
          if (!v) {
            if (info) log.Infof("值非数字:{}", var.VarValue);
            continue;
          }
          fields.push_back(
              entity::Field{static_cast<const entity::Tag&>(tag), utils::Value::Float64(*v)});
        }
      }
      if (auto w = app.WritePoints(ctx, p); !w) {
        if (info) log.Infof("向驱动管理发送数据失败:id={},fields={}，{}", dev.Id, p, w.error());
        app.LogError(dev.Table, dev.Id, utils::Value::String(w.error().Text()));
        break;  // the other devices of this entry get no point from this report
      }
      app.LogInfo(dev.Table, p.ID,
                  utils::Value::String(fmt::format("向驱动管理发送数据成功:{}", p)));
      if (info) log.Infof("向驱动管理发送数据成功:id={},fields={}", dev.Id, p);
    }
  }
}

void RavoDriver::ConnectionLost(const std::string& cause) {
  // Without resubscription no report would arrive on a renewed session: start afresh instead.
  logger::Default().Errorf("消息队列连接错误,{}", cause.empty() ? "connection lost" : cause);
  writeReload();
  exitAfter(opts_.stopExitDelay);
}

}  // namespace service
