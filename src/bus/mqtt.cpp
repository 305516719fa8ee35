#include "bus/mqtt.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bus/topic.h"
#include "logger/logger.h"

namespace mq {

namespace {

using namespace std::chrono_literals;

// Fixed session options of the platform bus.
constexpr auto kReconnectMin = 1s;
constexpr auto kReconnectMax = 10min;
constexpr auto kCloseQuiesce = 250ms;
// Message handlers run here, never on Paho's single callback thread.
constexpr size_t kHandlerThreads = 4;

utils::Error pahoError(const mqtt::exception& e) { return utils::Error(e.what()); }

// A client id for MQTT 3.1, which (unlike 3.1.1 and 5) does not let the broker assign one: 23
// characters at most, random, so that two drivers never take over each other's session.
std::string clientId31() {
  std::random_device rd;
  return fmt::format("ravo-{:08x}{:08x}", rd(), rd());
}

// The Paho options of the bus session, from the settings. KeepAlive and ConnectTimeout are
// seconds; 0 keeps Paho's default (60 s, 30 s). ProtocolVersion: 3 (MQTT 3.1), 4 (3.1.1),
// 5 (5.0), or 0 for Paho's default (3.1.1, falling back to 3.1 when the broker refuses it).
struct SessionOptions {
  mqtt::create_options create{MQTTVERSION_3_1_1};
  mqtt::connect_options connect;
  std::string clientId;  // empty: the broker assigns one
};

utils::Result<SessionOptions> sessionOptions(const MQTTConfig& cfg) {
  SessionOptions o;
  int version = 0;
  switch (cfg.ProtocolVersion) {
    case 0:
      version = MQTTVERSION_DEFAULT;
      break;
    case 3:
      version = MQTTVERSION_3_1;
      o.clientId = clientId31();
      break;
    case 4:
      version = MQTTVERSION_3_1_1;
      break;
    case 5:
      version = MQTTVERSION_5;
      o.create = mqtt::create_options(MQTTVERSION_5);  // Paho speaks 5.0 only when made for it
      break;
    default:
      return utils::Fail(fmt::format("不支持的MQTT协议版本: {}", cfg.ProtocolVersion));
  }
  if (cfg.MaxBuffered > 0) {
    // Publications made while the client reconnects are kept and sent once the connection is
    // back; a full buffer refuses new ones instead of dropping old ones.
    o.create.set_send_while_disconnected(true, false);
    o.create.set_max_buffered_messages(static_cast<int>(cfg.MaxBuffered));
    o.create.set_delete_oldest_messages(false);
  }
  mqtt::connect_options& c = o.connect;
  c.set_user_name(cfg.Username);
  c.set_password(cfg.Password);
  c.set_mqtt_version(version);
  // A new session at every connection: 3.x calls it clean session, 5.0 clean start (with the
  // session ending at disconnection, the default expiry).
  if (version == MQTTVERSION_5) {
    c.set_clean_session(false);
    c.set_clean_start(true);
  } else {
    c.set_clean_session(true);
  }
  if (cfg.KeepAlive > 0) c.set_keep_alive_interval(std::chrono::seconds(cfg.KeepAlive));
  if (cfg.ConnectTimeout > 0) c.set_connect_timeout(std::chrono::seconds(cfg.ConnectTimeout));
  c.set_automatic_reconnect(kReconnectMin, kReconnectMax);
  return o;
}

class mqttClient final : public MQ {
 public:
  explicit mqttClient(const MQTTConfig& cfg) : cfg_(cfg) {}

  ~mqttClient() override {
    if (client_) client_->disable_callbacks();
    handlers_.stop();
    events_.stop();
    handlers_.join();
    events_.join();
  }

  utils::Result<void> Open() {
    auto opts = sessionOptions(cfg_);
    if (!opts) return std::unexpected(opts.error());
    try {
      // Empty client id: the broker assigns one (requires the clean session). No persistence:
      // in-flight state is kept in memory only.
      client_ =
          std::make_unique<mqtt::async_client>(cfg_.DNS(), opts->clientId, opts->create, nullptr);
    } catch (const mqtt::exception& e) {
      return utils::Fail(pahoError(e));
    }

    client_->set_connected_handler([this](const std::string&) {
      uint64_t seq = ++eventSeq_;
      // Nobody can have registered before the first connection: the client did not exist yet
      // for its users. Only reconnections are dispatched.
      bool reconnect = connectedOnce_.exchange(true);
      boost::asio::post(events_, [this, seq, reconnect] {
        logger::Infof("MQTT 已连接");
        if (reconnect) dispatch(true, seq);
      });
    });
    client_->set_connection_lost_handler([this](const std::string& cause) {
      uint64_t seq = ++eventSeq_;
      boost::asio::post(events_, [this, seq, cause] {
        logger::Errorf("MQTT Lost错误: {}", cause.empty() ? "connection lost" : cause);
        dispatch(false, seq);
      });
    });
    client_->set_message_callback([this](mqtt::const_message_ptr msg) { route(std::move(msg)); });

    try {
      client_->connect(opts->connect)->wait();
    } catch (const mqtt::exception& e) {
      return utils::Fail(pahoError(e));
    }
    return {};
  }

  void Close() {
    if (closed_.exchange(true)) return;
    try {
      client_->disconnect(kCloseQuiesce)->wait();
    } catch (const mqtt::exception& e) {
      // Already disconnected (for instance while reconnecting): nothing left to quiesce.
    }
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock l(lock_);
    // Events that happened before the registration are not replayed to it.
    callbacks_.push_back(Registered{std::move(cb), eventSeq_.load()});
  }

  utils::Result<void> Consume(const utils::Context&, const std::vector<std::string>& topic,
                              int splitN, Handler h) override {
    auto sub =
        std::make_shared<const Sub>(Sub{TopicFilter(join(topic, '/')), splitN, std::move(h)});
    {
      std::unique_lock l(subsMu_);
      subs_.push_back(sub);
    }
    try {
      client_->subscribe(sub->filter.Text(), 0)->wait();
    } catch (const mqtt::exception& e) {
      std::unique_lock l(subsMu_);
      std::erase(subs_, sub);
      return utils::Fail(pahoError(e));
    }
    return {};
  }

  utils::Result<void> Publish(const utils::Context&, const std::vector<std::string>& topic,
                              std::string_view payload) override {
    std::string& t = topicBuffer();
    joinTo(t, topic, '/');
    try {
      auto tok = client_->publish(t, payload.data(), payload.size(), 0, false);
      // Connected: the publication completes once it is handed to the network. Reconnecting:
      // it waits in the offline buffer and is sent when the connection is back.
      while (!tok->wait_for(20ms)) {
        if (!client_->is_connected()) return {};
      }
    } catch (const mqtt::exception& e) {
      return utils::Fail(pahoError(e));
    }
    return {};
  }

  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>& topic) override {
    std::string filter = join(topic, '/');
    {
      std::unique_lock l(subsMu_);
      std::erase_if(subs_, [&](const auto& s) { return s->filter.Text() == filter; });
    }
    try {
      client_->unsubscribe(filter)->wait();
    } catch (const mqtt::exception& e) {
      return utils::Fail(pahoError(e));
    }
    return {};
  }

 private:
  struct Sub {
    TopicFilter filter;
    int splitN;
    Handler handler;
  };
  struct Registered {
    std::shared_ptr<mq::Callback> cb;
    uint64_t after;  // the event count when it was registered
  };

  // Runs on the events thread, one event at a time and in the order Paho reported them.
  void dispatch(bool connect, uint64_t seq) {
    std::unique_lock l(lock_);
    for (auto& r : callbacks_) {
      if (r.after >= seq) continue;
      if (connect) {
        if (auto res = r.cb->Connect(*this); !res)
          logger::Fatalf("connect callback err, {}", res.error().Text());
      } else {
        if (auto res = r.cb->Lost(*this); !res)
          logger::Fatalf("lost callback err, {}", res.error().Text());
      }
    }
  }

  // Paho's callback thread: find the subscriptions the message belongs to and hand it over.
  void route(mqtt::const_message_ptr msg) {
    std::shared_lock l(subsMu_);
    for (const auto& s : subs_) {
      if (!s->filter.Match(msg->get_topic())) continue;
      boost::asio::post(handlers_, [s, msg] {
        const std::string& topic = msg->get_topic();
        try {
          s->handler(topic, splitN(topic, "/", s->splitN), msg->get_payload_str());
        } catch (const std::exception& e) {
          logger::Errorf("MQTT 消息处理错误: topic:{}, {}", topic, e.what());
        }
      });
    }
  }

  MQTTConfig cfg_;
  std::shared_mutex lock_;  // guards callbacks_; dispatches hold it while callbacks run
  std::vector<Registered> callbacks_;
  std::atomic<uint64_t> eventSeq_{0};
  std::atomic<bool> connectedOnce_{false};
  std::shared_mutex subsMu_;
  std::vector<std::shared_ptr<const Sub>> subs_;
  std::atomic<bool> closed_{false};
  boost::asio::thread_pool handlers_{kHandlerThreads};
  boost::asio::thread_pool events_{1};
  std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace

utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewMQTTClient(const MQTTConfig& cfg) {
  auto c = std::make_shared<mqttClient>(cfg);
  if (auto r = c->Open(); !r) return std::unexpected(r.error());
  CloseFunc close = [c] { c->Close(); };
  return std::pair<std::shared_ptr<MQ>, CloseFunc>{c, std::move(close)};
}

}  // namespace mq
