// Commands: write requests to a gateway over a short-lived MQTT connection.
#include <mqtt/async_client.h>

#include <chrono>
#include <optional>

#include "logger/logger.h"
#include "ravo/down.h"
#include "ravo/ravo_driver.h"
#include "utils/number_text.h"

namespace service {
namespace {

// A command's connection to the gateway broker, closed (allowing 5 s for outstanding work) on
// every way out.
class CommandConn {
 public:
  ~CommandConn() {
    if (!connected_) return;
    try {
      client_->disconnect(std::chrono::milliseconds(5000))->wait();
    } catch (const std::exception&) {
      // Already gone; nothing left to close.
    }
  }

  utils::Result<void> Connect(const model::Settings& s) {
    try {
      client_ = std::make_unique<mqtt::async_client>(fmt::format("tcp://{}:{}", s.Ip, s.Port), "");
      mqtt::connect_options opts;
      opts.set_clean_session(true);
      opts.set_mqtt_version(MQTTVERSION_DEFAULT);  // 3.1.1, falling back to 3.1
      opts.set_keep_alive_interval(30);
      opts.set_connect_timeout(30);
      opts.set_automatic_reconnect(true);
      // MQTT 3.1.1 allows a password only together with a user name; without one the password
      // is not sent.
      if (!s.Username.empty()) {
        opts.set_user_name(s.Username);
        if (!s.Password.empty()) opts.set_password(s.Password);
      }
      client_->connect(opts)->wait();
      connected_ = true;
      return {};
    } catch (const std::exception& e) {
      return utils::Fail(e.what());
    }
  }

  // Publishes with QoS 1 and waits for the broker's acknowledgement, at most until the
  // request's deadline.
  utils::Result<void> Publish(const utils::Context& ctx, const std::string& topic,
                              const std::string& payload) {
    try {
      auto tok = client_->publish(topic, payload.data(), payload.size(), 1, false);
      if (auto deadline = ctx.Deadline()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - utils::Clock::now());
        if (left.count() <= 0 || !tok->wait_for(left)) {
          return utils::Fail("context deadline exceeded");
        }
      } else {
        tok->wait();
      }
      return {};
    } catch (const std::exception& e) {
      return utils::Fail(e.what());
    }
  }

 private:
  std::unique_ptr<mqtt::async_client> client_;
  bool connected_ = false;
};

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

utils::Result<utils::Value> RavoDriver::Run(const utils::Context& ctx, driver::App&,
                                            const entity::Command& cmd) {
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("执行指令:{}", cmd.Command);

  model::Command doc;
  if (auto r = json::DecodeInto(cmd.Command, doc); !r) return utils::Fail(r.error());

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

  std::shared_ptr<const model::DeviceList> devices = devices_.load();
  if (!devices) return utils::Fail("发送指令失败:p.devices为nil");
  const model::Device* device = nullptr;
  for (const model::Device& d : *devices) {
    if (d.Id != cmd.Id) continue;
    device = &d;
    if (log.Enabled(logger::Level::Info)) {
      log.Infof("设备={},指令:{}\n", d.Id, commandsText(d.DeviceConfig.Commands));
    }
  }
  if (!device) return utils::Fail("发送指令失败:未找到对应的设备");
  const model::Settings& s = device->DeviceConfig.Settings;

  CommandConn conn;
  if (auto r = conn.Connect(s); !r) {
    log.Infof("设备={},发送指令,mq链接失败:{}\n", device->Id, r.error());
    return utils::Fail(r.error());
  }
  const std::string topic = fmt::format("/{}/down", s.GatewaySn);
  auto devId = ParseUid(s.Uid);
  if (!devId) return utils::Fail(devId.error());

  for (const model::Op& op : doc.Ops) {
    ravo::RavoDown down;
    down.CmdID = ravo::kCmdWrite;
    down.DevID = *devId;
    down.VarID = op.Id;
    down.WriteValue = op.Value;
    down.Ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    if (down.WriteValue.empty()) {
      std::string msg = fmt::format("设备={},发送指令,down.WriteValue为空\n", device->Id);
      log.Infof("{}", msg);
      return utils::Fail(std::move(msg));
    }
    auto payload = json::Encode(down);
    if (!payload) return utils::Fail(payload.error());
    if (auto r = conn.Publish(ctx, topic, *payload); !r) return utils::Fail(r.error());
    log.Infof("设备={},发送指令,topic={},down={},发送成功\n", device->Id, topic, down);
  }
  return utils::Value();
}

utils::Result<utils::Value> RavoDriver::BatchRun(const utils::Context& ctx, driver::App& app,
                                                 const entity::BatchCommand& cmd) {
  if (!cmd.Ids) return utils::Value();
  for (const std::string& id : *cmd.Ids) {
    entity::Command one{cmd.Table, id, cmd.SerialNo, cmd.Command};
    if (auto r = Run(ctx, app, one); !r) {
      // One failed device never fails the batch.
      logger::Default().Errorf("发送指令错误,表[{}],设备Id[{}]:{}", cmd.Table, id, r.error());
    }
  }
  return utils::Value();
}

}  // namespace service
