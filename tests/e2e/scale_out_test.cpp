// A site larger than one process: three ravo-driver processes, each with its own service and
// group, driver manager, spool directory, metrics port and share of the gateways, all publishing
// into one three-broker Kafka cluster. Every gateway sends numbered reports; a consumer of the
// test's own reads every partition of "data" from the beginning and finds each report of each
// device exactly once, in the order it was sent (the partition is chosen by the device's key).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_driver_manager.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDrivers = 3;
constexpr int kGatewaysPerDriver = 4;
constexpr int kDevicesPerGateway = 2;
constexpr int kReports = 200;  // per gateway
constexpr int kBrokers = 3;
constexpr int kPartitions = 6;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void quiet(const rd_kafka_t*, int, const char*, const char*) {}

// librdkafka's mock cluster on loopback ports, with the topics the driver publishes to. The
// driver processes reach it like a real cluster.
class Cluster {
 public:
  Cluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quiet);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!owner_) {
      rd_kafka_conf_destroy(conf);
      why_ = std::string("kafka mock cluster: ") + err;
      return;
    }
    mock_ = rd_kafka_mock_cluster_new(owner_, kBrokers);
    if (!mock_) {
      why_ = "kafka mock cluster: not started";
      return;
    }
    for (const char* t : {"data", "logs"}) {
      if (auto e = rd_kafka_mock_topic_create(mock_, t, kPartitions, 1); e) {
        why_ = fmt::format("kafka mock cluster: topic {}: {}", t, rd_kafka_err2str(e));
        return;
      }
    }
    // The mock draws each partition's leader at random: laid out in turn instead, every broker
    // (ids from 1) leads some partitions of "data", as a real cluster balances them. A request
    // to the mock waits for its thread's next wake-up, a few hundred milliseconds once it runs:
    // made at once, the requests are served together.
    std::vector<rd_kafka_resp_err_t> errs(kPartitions, RD_KAFKA_RESP_ERR_NO_ERROR);
    {
      std::vector<std::jthread> setting;
      for (int p = 0; p < kPartitions; ++p)
        setting.emplace_back([this, p, &errs] {
          errs[p] = rd_kafka_mock_partition_set_leader(mock_, "data", p, p % kBrokers + 1);
        });
    }
    for (int p = 0; p < kPartitions; ++p) {
      if (errs[p]) {
        why_ = fmt::format("kafka mock cluster: leader of data [{}]: {}", p,
                           rd_kafka_err2str(errs[p]));
        return;
      }
    }
  }
  ~Cluster() {
    if (mock_) rd_kafka_mock_cluster_destroy(mock_);
    if (owner_) rd_kafka_destroy(owner_);
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  std::string Bootstraps() const { return mock_ ? rd_kafka_mock_cluster_bootstraps(mock_) : ""; }

 private:
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* mock_ = nullptr;
  std::string why_;
};

// The value of field "n" of a data message as written, e.g. "17"; empty when there is none.
std::string FieldN(const std::string& payload) {
  const std::string at = R"("fields":{"n":)";
  size_t from = payload.find(at);
  if (from == std::string::npos) return "";
  from += at.size();
  size_t to = payload.find_first_of(",}", from);
  return to == std::string::npos ? "" : payload.substr(from, to - from);
}

struct Record {
  std::string key, value;
  int32_t partition = 0;
};

// Every record of "data", read from the beginning of each partition by a consumer without a
// group (the partitions are assigned, so there is no rebalance to wait for).
class Reader {
 public:
  explicit Reader(const std::string& bootstraps) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (auto [k, v] : {std::pair{"bootstrap.servers", bootstraps.c_str()},
                        {"group.id", "scale-out-reader"},  // never joined
                        {"enable.auto.commit", "false"},
                        {"fetch.wait.max.ms", "10"}}) {
      if (rd_kafka_conf_set(conf, k, v, err, sizeof err) != RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        why_ = std::string("kafka reader: ") + err;
        return;
      }
    }
    rd_kafka_conf_set_log_cb(conf, quiet);
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (!rk_) {
      rd_kafka_conf_destroy(conf);
      why_ = std::string("kafka reader: ") + err;
      return;
    }
    rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(kPartitions);
    for (int p = 0; p < kPartitions; ++p)
      rd_kafka_topic_partition_list_add(l, "data", p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_resp_err_t e = rd_kafka_assign(rk_, l);
    rd_kafka_topic_partition_list_destroy(l);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      why_ = std::string("kafka reader: ") + rd_kafka_err2str(e);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (rk_) {
      rd_kafka_consumer_close(rk_);
      rd_kafka_destroy(rk_);
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }

  std::vector<Record> Records() const {
    std::lock_guard l(mu_);
    return records_;
  }
  // Whether the record of this key and value has been read.
  bool Has(const std::string& key, const std::string& fieldValue) const {
    std::lock_guard l(mu_);
    return seen_.count({key, fieldValue}) > 0;
  }
  // Whether every partition has been read up to its end as the leader sees it now: nothing
  // written so far is still unread.
  bool CaughtUp() {
    for (int p = 0; p < kPartitions; ++p) {
      int64_t low = 0, high = 0;
      if (rd_kafka_query_watermark_offsets(rk_, "data", p, &low, &high, 5000) !=
          RD_KAFKA_RESP_ERR_NO_ERROR)
        return false;
      std::lock_guard l(mu_);
      if (next_[p] < high) return false;
    }
    return true;
  }
  // The broker leading each partition of "data".
  std::map<int32_t, int32_t> Leaders() {
    std::map<int32_t, int32_t> out;
    rd_kafka_topic_t* t = rd_kafka_topic_new(rk_, "data", nullptr);
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(rk_, 0, t, &md, 5000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      for (int i = 0; i < md->topic_cnt; ++i)
        for (int j = 0; j < md->topics[i].partition_cnt; ++j)
          out[md->topics[i].partitions[j].id] = md->topics[i].partitions[j].leader;
      rd_kafka_metadata_destroy(md);
    }
    rd_kafka_topic_destroy(t);
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100);
      if (!m) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        Record r{m->key ? std::string(static_cast<const char*>(m->key), m->key_len) : "",
                 std::string(static_cast<const char*>(m->payload), m->len), m->partition};
        std::lock_guard l(mu_);
        seen_.insert({r.key, FieldN(r.value)});
        if (m->partition >= 0 && m->partition < kPartitions) next_[m->partition] = m->offset + 1;
        records_.push_back(std::move(r));
      }
      rd_kafka_message_destroy(m);
    }
  }

  rd_kafka_t* rk_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::set<std::pair<std::string, std::string>> seen_;
  int64_t next_[kPartitions] = {};
  std::string why_;
};

std::string GatewaySn(int driver, int gateway) { return fmt::format("GW{}{}", driver, gateway); }
std::string DeviceId(const std::string& sn, int dev) { return fmt::format("{}-{}", sn, dev); }
// The key of a device's data: the topic "data/p1/t1/<device>" after its first part.
std::string KeyOf(const std::string& device) { return "p1/t1/" + device; }

// One driver instance of the site: its own directory (settings, spool, output), driver manager
// and gateways.
struct Instance {
  int index = 0;
  std::string dir;
  std::vector<std::string> gateways;
  fakes::FakeDriverManager dm;
  support::Process proc;

  std::string Output() const {
    std::ifstream in(dir + "/output");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 8000 ? s.substr(s.size() - 8000) : s;
  }

  // The start configuration: one table whose devices sit behind this instance's gateways.
  std::string StartConfig(int gatewayPort) const {
    std::string devices;
    for (const auto& sn : gateways) {
      for (int d = 1; d <= kDevicesPerGateway; ++d) {
        if (!devices.empty()) devices += ',';
        devices +=
            fmt::format(R"({{"id":"{}","device":{{"settings":{{"gatewaySn":"{}","uid":"{}"}}}}}})",
                        DeviceId(sn, d), sn, d);
      }
    }
    return fmt::format(
        R"({{"id":"inst{}","device":{{"settings":{{"ip":"127.0.0.1","port":{}}}}},
        "tables":[{{"id":"t1","device":{{"tags":[{{"id":"n","varId":1}}]}},"devices":[{}]}}]}})",
        index, gatewayPort, devices);
  }
};

// What is wrong with the numbers a device's data carried, in arrival order, against 0, 1, ...,
// kReports - 1 once each and in that order: "" when nothing is.
std::string Faults(const std::vector<int64_t>& got) {
  std::vector<std::string> out;
  std::map<int64_t, int> times;
  for (int64_t n : got) ++times[n];
  for (int64_t n = 0; n < kReports; ++n)
    if (!times.count(n)) out.push_back(fmt::format("{} missing", n));
  for (const auto& [n, k] : times) {
    if (n < 0 || n >= kReports) out.push_back(fmt::format("{} never sent", n));
    if (k > 1) out.push_back(fmt::format("{} came {} times", n, k));
  }
  for (size_t i = 1; i < got.size(); ++i)
    if (got[i] <= got[i - 1]) out.push_back(fmt::format("{} after {}", got[i], got[i - 1]));
  return fmt::format("{}", fmt::join(out, ", "));
}

// A report of gateway `sn` in which every device's variable 1 is `value`.
std::string Report(const std::string& sn, int64_t value) {
  std::string devs;
  for (int d = 1; d <= kDevicesPerGateway; ++d) {
    if (!devs.empty()) devs += ',';
    devs += fmt::format(R"({{"devId":{},"varList":[{{"varId":1,"varValue":"{}"}}]}})", d, value);
  }
  return fmt::format(R"({{"cmdId":103,"gwSn":"{}","devList":[{}]}})", sn, devs);
}

TEST(ScaleOut, ThreeDriversIntoOneKafkaClusterKeepEveryReportOnceAndInOrder) {
  // QoS 0 messages to a subscriber that reads slowly are dropped by the broker past
  // max_queued_messages; here every report must reach its driver, whatever the machine's load.
  // Acknowledgements leave at once rather than wait for the publisher's next packet.
  support::Mosquitto gatewayBroker({.noDelay = true, .extraConfig = "max_queued_messages 0\n"});
  if (!gatewayBroker.Ok()) GTEST_SKIP() << gatewayBroker.Why();
  const std::string binary = Env("RAVO_BUILD_DIR") + "/ravo-driver";
  ASSERT_TRUE(support::Executable(binary)) << binary;
  Cluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Why();
  Reader reader(cluster.Bootstraps());
  ASSERT_TRUE(reader.Ok()) << reader.Why();

  const std::string root = support::MakeTempDir("ravo-scale-out");
  ASSERT_FALSE(root.empty());
  struct Cleanup {
    std::string dir;
    ~Cleanup() { support::RemoveAll(dir); }
  } cleanup{root};

  std::vector<std::unique_ptr<Instance>> site;
  for (int i = 1; i <= kDrivers; ++i) {
    auto in = std::make_unique<Instance>();
    in->index = i;
    in->dir = fmt::format("{}/d{}", root, i);
    for (int g = 1; g <= kGatewaysPerDriver; ++g) in->gateways.push_back(GatewaySn(i, g));
    std::filesystem::create_directories(in->dir + "/etc");
    std::ofstream(in->dir + "/etc/config.yaml") << fmt::format(
        "serviceId: s{0}\ngroupId: g{0}\nproject: p1\ndriver: {{id: ravo, name: ravo}}\n"
        "driverGrpc: {{host: 127.0.0.1, port: {1}, waitTime: 1s}}\n"
        "log: {{level: 3, format: json, output: stdout}}\n"
        "metrics: {{port: {2}}}\n"
        "mq: {{type: kafka, kafka: {{brokers: \"{3}\", clientId: ravo-s{0}}},\n"
        "     spool: {{dir: spool}}}}\n",
        i, in->dm.Port(), support::FreePort(), cluster.Bootstraps());
    in->proc = support::Process::Start({.argv = {binary, "--config", in->dir + "/etc/"},
                                        .output = in->dir + "/output",
                                        .cwd = in->dir});
    ASSERT_GT(in->proc.Pid(), 0);
    site.push_back(std::move(in));
  }
  auto outputs = [&] {
    std::string s;
    for (const auto& in : site) s += fmt::format("--- driver s{}:\n{}\n", in->index, in->Output());
    return s;
  };
  for (auto& in : site) {
    ASSERT_TRUE(in->dm.WaitOpen(7, 60s)) << outputs();
    driver::StartRequest rq;
    rq.set_request(fmt::format("start-{}", in->index));
    rq.set_config(in->StartConfig(gatewayBroker.Port()));
    ASSERT_TRUE(in->dm.Send("StartStream", rq));
  }
  for (auto& in : site) {
    EXPECT_EQ(in->dm.AwaitResult(fmt::format("start-{}", in->index), 60s).value_or("<none>"),
              R"({"code":200,"error":"","result":null})")
        << outputs();
  }

  mqtt::async_client gateways(gatewayBroker.URI(), "scale-out-gateways");
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_max_inflight(1000);
  gateways.connect(opts)->wait();
  auto publish = [&](const std::string& sn, int64_t value) {
    const std::string r = Report(sn, value);
    return gateways.publish("/sys/" + sn + "/up", r.data(), r.size(), 1, false);
  };

  // Each session subscribes in the background after the start: a probe report (value -1) of
  // every gateway, repeated until it comes out of the cluster, shows that all are listening.
  std::vector<std::string> all;
  for (const auto& in : site) all.insert(all.end(), in->gateways.begin(), in->gateways.end());
  std::set<std::string> listening;
  ASSERT_TRUE(support::Eventually(
      [&] {
        for (const auto& sn : all) {
          if (listening.count(sn)) continue;
          if (reader.Has(KeyOf(DeviceId(sn, 1)), "-1")) {
            listening.insert(sn);
          } else {
            publish(sn, -1)->wait();
          }
        }
        if (listening.size() == all.size()) return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      60s))
      << listening.size() << " of " << all.size() << " gateways heard\n"
      << outputs();

  // Round after round, one report of each gateway: their reports interleave at the broker and
  // reach the three drivers at once.
  const auto began = Clock::now();
  for (int64_t n = 0; n < kReports; ++n) {
    std::vector<mqtt::delivery_token_ptr> round;
    for (const auto& sn : all) round.push_back(publish(sn, n));
    for (auto& t : round) t->wait();
  }
  // The last report of every device has come out of the cluster, and every partition has been
  // read to its end: what the drivers wrote is all here.
  const std::string last = std::to_string(kReports - 1);
  ASSERT_TRUE(support::Eventually(
      [&] {
        for (const auto& sn : all)
          for (int d = 1; d <= kDevicesPerGateway; ++d)
            if (!reader.Has(KeyOf(DeviceId(sn, d)), last)) return false;
        return true;
      },
      60s))
      << outputs();
  ASSERT_TRUE(support::Eventually([&] { return reader.CaughtUp(); }, 30s));
  const auto took = Clock::now() - began;

  std::map<std::string, std::vector<int64_t>> byKey;  // numbered values in arrival order
  std::map<std::string, std::set<int32_t>> partitionsOf;
  std::vector<std::string> stray;
  for (const auto& r : reader.Records()) {
    const std::string device = r.key.substr(r.key.rfind('/') + 1);
    const std::string field = FieldN(r.value);
    if (!r.key.starts_with("p1/t1/") || field.empty() ||
        !r.value.starts_with(fmt::format(R"({{"id":"{}",)", device))) {
      stray.push_back(r.key + " " + r.value);
      continue;
    }
    int64_t n = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), n).ec != std::errc()) {
      stray.push_back(r.key + " " + r.value);
      continue;
    }
    partitionsOf[r.key].insert(r.partition);
    if (n >= 0) byKey[r.key].push_back(n);  // probes are -1
  }
  EXPECT_TRUE(stray.empty()) << fmt::format("{}", fmt::join(stray, "\n"));
  EXPECT_EQ(byKey.size(), all.size() * kDevicesPerGateway) << "devices with data";

  std::set<int32_t> used;
  for (const auto& sn : all) {
    for (int d = 1; d <= kDevicesPerGateway; ++d) {
      const std::string key = KeyOf(DeviceId(sn, d));
      // Once each, in the order sent: a loss, a duplicate or a swap shows here.
      EXPECT_EQ(Faults(byKey[key]), "") << key;
      EXPECT_EQ(partitionsOf[key].size(), 1u) << key << " spread over several partitions";
      used.insert(partitionsOf[key].begin(), partitionsOf[key].end());
    }
  }
  // The devices spread over the partitions, and so over all three brokers.
  std::set<int32_t> brokers;
  const auto leaders = reader.Leaders();
  for (int32_t p : used)
    if (leaders.count(p)) brokers.insert(leaders.at(p));
  EXPECT_EQ(brokers.size(), size_t(kBrokers)) << used.size() << " partitions used";

  for (auto& in : site) EXPECT_EQ(in->proc.Wait(0ms), std::nullopt) << "s" << in->index << " ended";
  std::cout << fmt::format(
      "{} drivers, {} gateways, {} data messages over {} partitions led by {} brokers, delivered "
      "and read back {} ms after the first report\n",
      kDrivers, all.size(), all.size() * kDevicesPerGateway * kReports, used.size(), brokers.size(),
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count());

  gateways.disconnect()->wait();
  for (auto& in : site) in->proc.Stop(SIGKILL, 1s);
  if (HasFailure()) std::cerr << outputs();
}

}  // namespace
