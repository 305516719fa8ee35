// e2e_relay: the floor the driver is measured against. It does what the driver's report path does
// minus the conversion: one gated session per gateway on the event loop, and per report one data
// message and one driver log message, of the sizes the driver publishes, on the bus broker. The
// bus connection counts its publications in the loop's flow gate as the driver's bus client does,
// so a slow bus stops the reading of the gateway sessions.
//
//   e2e_relay --gateway-port P --bus-port P --sn GW01 [--sn ...] --data-bytes N --log-bytes N
//
// Topics: data/p1/t1/d-<sn> and logs/p1/info/t1/d-<sn>. The data message carries the report's
// latency stamp as the field "stamp": the reading of the first variable of the report, which the
// benchmarks make the stamp (gateway-sim --var ID=stamp first). Prints "ready" once every session
// is subscribed; ends on SIGTERM or SIGINT, or with status 1 when a connection breaks.
#include <fmt/format.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/loop.h"

namespace {

using namespace std::chrono_literals;

struct Options {
  int gatewayPort = 0;
  int busPort = 0;
  std::vector<std::string> sns;
  size_t dataBytes = 300;
  size_t logBytes = 600;
};

std::atomic<int> g_status{0};

// Ends the process through the main thread's signal wait.
void Fatal(const std::string& why) {
  std::fprintf(stderr, "e2e_relay: %s\n", why.c_str());
  g_status = 1;
  kill(getpid(), SIGTERM);
}

// The stamp digits of a report: the text of its first "varValue".
std::string_view FirstReading(std::string_view report) {
  constexpr std::string_view key = "\"varValue\":\"";
  auto at = report.find(key);
  if (at == std::string_view::npos) return {};
  auto begin = at + key.size();
  auto end = report.find('"', begin);
  if (end == std::string_view::npos) return {};
  std::string_view v = report.substr(begin, end - begin);
  for (char c : v) {
    if (c < '0' || c > '9') return {};
  }
  return v;
}

// `head` closed by a pad field that brings the message to `size` bytes (or just past `head`).
void Padded(std::string& out, std::string_view head, size_t size) {
  out.assign(head);
  out += ",\"pad\":\"";
  constexpr size_t kTail = 2;  // "}
  if (out.size() + kTail < size) out.append(size - out.size() - kTail, 'x');
  out += "\"}";
}

class Relay;

class Gateway final : public mqtt::Client::Handler {
 public:
  Gateway(Relay& relay, mqtt::Loop& loop, const Options& o, std::string sn);
  void Connect() { client_->Connect(); }
  void Drop() {
    retry_.reset();
    client_.reset();
  }
  const std::string& device() const { return device_; }
  const std::string& dataTopic() const { return dataTopic_; }
  const std::string& logTopic() const { return logTopic_; }

 private:
  void OnConnect() override;
  void OnConnectFailed(int, const std::string& why) override;
  void OnLost(const std::string& why) override { Fatal("gateway session " + sn_ + ": " + why); }
  void OnMessage(std::string_view, std::string_view payload) override;
  void OnSubscribed(int, int granted) override;

  Relay& relay_;
  mqtt::Loop& loop_;
  std::string sn_;
  std::string up_;
  const std::string device_;
  const std::string dataTopic_, logTopic_;
  std::unique_ptr<mqtt::Client> client_;
  std::unique_ptr<mqtt::Alarm> retry_;
};

class Relay final : public mqtt::Client::Handler {
 public:
  Relay(mqtt::Loop& loop, const Options& o) : loop_(loop), o_(o) {
    mqtt::Options bo;
    bo.host = "127.0.0.1";
    bo.port = o.busPort;
    bo.clientId = "e2e-relay";
    bus_ = std::make_unique<mqtt::Client>(loop, bo, *this);
    for (const auto& sn : o.sns) gateways_.push_back(std::make_unique<Gateway>(*this, loop, o, sn));
  }

  void Start() { bus_->Connect(); }

  void Drop() {
    for (auto& g : gateways_) g->Drop();
    bus_.reset();
  }

  // One report: its data message and its log message.
  void Forward(const Gateway& g, std::string_view report) {
    const std::string_view stamp = FirstReading(report);
    head_.assign("{\"id\":\"").append(g.device()).append("\",\"fields\":{");
    if (!stamp.empty()) head_.append("\"stamp\":").append(stamp);
    head_.append("}");
    Padded(message_, head_, o_.dataBytes);
    publish(g.dataTopic(), message_);
    head_.assign("{\"level\":\"INFO\",\"id\":\"").append(g.device()).append("\"");
    Padded(message_, head_, o_.logBytes);
    publish(g.logTopic(), message_);
  }

  void Subscribed() {
    if (++subscribed_ == gateways_.size()) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }

 private:
  void publish(const std::string& topic, const std::string& payload) {
    // A socket with room takes the packet inside the call, and the library reports it written
    // before the call has returned its number.
    publishing_ = true;
    auto mid = bus_->Publish(topic.c_str(), payload, 0);
    publishing_ = false;
    if (!mid) {
      Fatal("bus publication: " + mid.error().Text());
      return;
    }
    if (writtenAtOnce_.erase(*mid) == 0) {
      loop_.flow().Add(payload.size());
      inflight_[*mid] = payload.size();
    }
    writtenAtOnce_.clear();
  }

  void OnConnect() override {
    for (auto& g : gateways_) g->Connect();
  }
  void OnConnectFailed(int, const std::string& why) override { Fatal("bus: " + why); }
  void OnLost(const std::string& why) override { Fatal("bus: " + why); }
  void OnPublished(int mid) override {
    if (publishing_) writtenAtOnce_.insert(mid);
    if (auto it = inflight_.find(mid); it != inflight_.end()) {
      loop_.flow().Done(it->second);
      inflight_.erase(it);
    }
  }

  mqtt::Loop& loop_;
  const Options& o_;
  std::unique_ptr<mqtt::Client> bus_;
  std::vector<std::unique_ptr<Gateway>> gateways_;
  std::unordered_map<int, size_t> inflight_;  // message id -> bytes, counted in the flow gate
  std::unordered_set<int> writtenAtOnce_;
  bool publishing_ = false;
  size_t subscribed_ = 0;
  std::string head_, message_;
};

Gateway::Gateway(Relay& relay, mqtt::Loop& loop, const Options& o, std::string sn)
    : relay_(relay),
      loop_(loop),
      sn_(std::move(sn)),
      up_("/sys/" + sn_ + "/up"),
      device_("d-" + sn_),
      dataTopic_("data/p1/t1/" + device_),
      logTopic_("logs/p1/info/t1/" + device_) {
  mqtt::Options go;
  go.host = "127.0.0.1";
  go.port = o.gatewayPort;
  go.gated = true;
  client_ = std::make_unique<mqtt::Client>(loop, go, *this);
}

void Gateway::OnConnect() {
  if (auto r = client_->Subscribe(up_, 0); !r) Fatal("subscribe " + up_ + ": " + r.error().Text());
}

void Gateway::OnConnectFailed(int, const std::string& why) {
  std::fprintf(stderr, "e2e_relay: gateway session %s: %s; again in 1 s\n", sn_.c_str(),
               why.c_str());
  retry_ = loop_.After(1s, [this] { client_->Connect(); });
}

void Gateway::OnMessage(std::string_view, std::string_view payload) {
  relay_.Forward(*this, payload);
}

void Gateway::OnSubscribed(int, int granted) {
  if (granted == 128) {
    Fatal("the gateway broker refused " + up_);
    return;
  }
  relay_.Subscribed();
}

Options Parse(int argc, char** argv) {
  enum { kGateway = 1, kBus, kSn, kData, kLog };
  static const option opts[] = {{"gateway-port", required_argument, nullptr, kGateway},
                                {"bus-port", required_argument, nullptr, kBus},
                                {"sn", required_argument, nullptr, kSn},
                                {"data-bytes", required_argument, nullptr, kData},
                                {"log-bytes", required_argument, nullptr, kLog},
                                {nullptr, 0, nullptr, 0}};
  Options o;
  for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
    switch (c) {
      case kGateway:
        o.gatewayPort = std::atoi(optarg);
        break;
      case kBus:
        o.busPort = std::atoi(optarg);
        break;
      case kSn:
        o.sns.emplace_back(optarg);
        break;
      case kData:
        o.dataBytes = size_t(std::atoll(optarg));
        break;
      case kLog:
        o.logBytes = size_t(std::atoll(optarg));
        break;
      default:
        std::exit(2);
    }
  }
  if (o.gatewayPort <= 0 || o.busPort <= 0 || o.sns.empty()) {
    std::fputs(
        "usage: e2e_relay --gateway-port P --bus-port P --sn SN [--sn ...] [--data-bytes N] "
        "[--log-bytes N]\n",
        stderr);
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  // Blocked before the loop's threads start, so only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  mqtt::Loop loop;
  std::unique_ptr<Relay> relay;
  loop.Call([&] {
    relay = std::make_unique<Relay>(loop, o);
    relay->Start();
  });
  int sig = 0;
  sigwait(&stop, &sig);
  loop.Call([&] {
    relay->Drop();
    relay.reset();
  });
  loop.Stop();
  return g_status;
}
