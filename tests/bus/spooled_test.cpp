// The spool in front of the MQTT bus client, against a real Mosquitto broker, on a loop whose
// alarms (reconnections, replay pacing) run on a simulated clock.
#include "bus/spooled.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "bus/config.h"
#include "metrics/metrics.h"
#include "mqtt/loop.h"
#include "recorder.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using mqtest::CapturedLog;
using mqtest::RecordingCallback;

// A Paho subscriber with a persistent session: the broker keeps its subscription and queues what
// comes while it reconnects after a broker restart.
class Subscriber {
 public:
  Subscriber(const std::string& uri, const std::string& id) : client_(uri, id) {
    client_.set_message_callback([this](::mqtt::const_message_ptr m) {
      std::lock_guard l(mu_);
      got_.push_back(m->get_payload_str());
    });
    ::mqtt::connect_options o;
    o.set_clean_session(false);
    o.set_automatic_reconnect(1, 1);
    client_.connect(o)->wait();
    client_.subscribe("data/#", 1)->wait();
  }
  ~Subscriber() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  ::mqtt::async_client client_;
  std::mutex mu_;
  std::vector<std::string> got_;
};

class SpooledMQTT : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Ok()) << broker_.Why();
    dir_ = support::MakeTempDir("spooled");
  }
  void TearDown() override { support::RemoveAll(dir_); }

  mq::Config config(int64_t rate = 1000) {
    mq::Config c;
    c.Type = "mqtt";
    c.MQTT.Host = broker_.Host();
    c.MQTT.Port = broker_.Port();
    c.MQTT.Username = "admin";
    c.MQTT.Password = "secret";
    c.MQTT.ProtocolVersion = 4;
    c.MQTT.MaxBuffered = 10000;
    c.Spool = mqtest::SpoolIn(dir_ + "/spool", rate);
    return c;
  }
  // Moves the simulated clock in steps of the replay's alarm, letting the loop run each step.
  void advance(mqtt::Loop& loop, std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 10ms) {
      sim_.Advance(10ms);
      loop.Call([] {});
    }
  }
  void publish(mqtt::Loop& loop, mq::MQ& bus, int from, int to) {
    loop.Call([&] {
      for (int i = from; i < to; ++i)
        ASSERT_TRUE(
            bus.Publish(utils::Context::Background(), {"data", "p", "t", "d"}, std::to_string(i)));
    });
  }

  support::Mosquitto broker_{{.persistence = true}};
  std::string dir_;
  utils::SimTimeSource sim_;
};

// An outage: what is published meanwhile goes to the spool and comes back in order once the
// broker is there again, at the configured rate, and leaves the spool as it is delivered.
TEST_F(SpooledMQTT, OutageIsSpooledAndReplayedInOrderAtItsRate) {
  CapturedLog log;
  Subscriber sub(broker_.URI(), "ravo-spool-sub");
  mqtt::Loop loop({.time = &sim_});
  metrics::Registry reg;
  auto opened = mq::NewMQ(config(1000), sim_, &loop, &reg);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto cb = std::make_shared<RecordingCallback>();
  bus->Callback(cb);
  auto exposed = [&](const std::string& sample) {
    return reg.Text().find(sample) != std::string::npos;
  };
  publish(loop, *bus, 0, 10);
  ASSERT_TRUE(support::Eventually([&] { return sub.Got().size() == 10; }, 10s));
  EXPECT_EQ(mq::SpoolStatsOf(*bus)->spooled, 0u);  // live data does not touch the disk

  broker_.Stop();
  ASSERT_TRUE(cb->Wait(0, 1));
  publish(loop, *bus, 10, 1010);
  auto st = *mq::SpoolStatsOf(*bus);
  EXPECT_EQ(st.spooled, 1000u);
  EXPECT_EQ(st.messages, 1000u);
  EXPECT_TRUE(exposed("ravo_spool_messages{bus=\"mqtt\"} 1000\n")) << reg.Text();
  EXPECT_TRUE(exposed("ravo_spool_spooled_total{bus=\"mqtt\"} 1000\n"));
  loop.Call([] {});  // the round's write()
  EXPECT_GT(mq::SpoolStatsOf(*bus)->bytes, 1000u * 20);

  ASSERT_TRUE(broker_.Start()) << broker_.Why();
  sim_.Advance(1s);  // the reconnection pause
  ASSERT_TRUE(cb->Wait(1, 1));
  // Live data goes on beside the replay.
  publish(loop, *bus, 1010, 1020);
  const uint64_t before = mq::SpoolStatsOf(*bus)->replayed;
  advance(loop, 100ms);
  const uint64_t paced = mq::SpoolStatsOf(*bus)->replayed - before;
  EXPECT_GE(paced, 90u);  // 1000/s over 100 ms
  EXPECT_LE(paced, 110u);
  // The rest: a record leaves the spool once the broker has confirmed it, in real time.
  ASSERT_TRUE(support::Eventually(
      [&] {
        advance(loop, 100ms);
        return sub.Got().size() == 1020 && mq::SpoolStatsOf(*bus)->messages == 0;
      },
      10s))
      << sub.Got().size();
  st = *mq::SpoolStatsOf(*bus);
  EXPECT_EQ(st.messages, 0u);
  EXPECT_EQ(st.delivered, 1000u);
  EXPECT_EQ(st.replayed, 1000u);
  EXPECT_EQ(st.bytes, 0u);
  EXPECT_TRUE(exposed("ravo_spool_delivered_total{bus=\"mqtt\"} 1000\n")) << reg.Text();
  EXPECT_TRUE(exposed("ravo_spool_messages{bus=\"mqtt\"} 0\n"));
  EXPECT_TRUE(exposed("ravo_spool_oldest_age_seconds{bus=\"mqtt\"} 0\n"));
  // Each record exactly once; the spooled ones among themselves in order.
  auto got = sub.Got();
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  int last = 9;
  for (const auto& g : got) {
    const int n = std::stoi(g);
    if (n < 10 || n >= 1010) continue;
    EXPECT_EQ(n, last + 1);
    last = n;
  }
  close();
}

// A process that starts while the bus is away spools from the start; the next process on the
// same directory replays what it left. Two processes never share one directory.
TEST_F(SpooledMQTT, AcrossRestartsAndOneProcessPerDirectory) {
  Subscriber sub(broker_.URI(), "ravo-spool-sub2");
  broker_.Stop();
  {
    CapturedLog log;
    mqtt::Loop loop({.time = &sim_});
    auto opened = mq::NewMQ(config(), sim_, &loop);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_TRUE(log.HasPrefix("MQTT 连接错误: ")) << log.Text();
    publish(loop, *opened->first, 0, 500);
    auto second = mq::NewMQ(config(), sim_, &loop);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "spool 目录 " + dir_ + "/spool 正被另一个进程使用");
    opened->second();
  }
  ASSERT_TRUE(broker_.Start()) << broker_.Why();
  mqtt::Loop loop({.time = &sim_});
  CapturedLog log;
  auto opened = mq::NewMQ(config(), sim_, &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(mq::SpoolStatsOf(*opened->first)->messages, 500u);
  EXPECT_TRUE(log.HasPrefix("spool 已恢复: 目录=" + dir_ + "/spool 消息=500 ")) << log.Text();
  ASSERT_TRUE(support::Eventually(
      [&] {
        advance(loop, 100ms);
        return sub.Got().size() == 500;
      },
      20s))
      << sub.Got().size();
  EXPECT_EQ(sub.Got().front(), "0");
  EXPECT_EQ(sub.Got().back(), "499");
  opened->second();
}

// A client closed while its broker is frozen (connected, reading nothing): what it had taken and
// the broker had not confirmed goes to the spool, and the next client on the directory sends it.
// Here that is all of it, whether it is still waiting to be written (more than the socket
// buffers take) or was written whole with the DISCONNECT behind it (libmosquitto then closes the
// socket at once, which says nothing of what the broker read). What the thawed broker then reads
// from the old connection's socket comes twice: at least once.
TEST_F(SpooledMQTT, CloseKeepsWhatTheBrokerDidNotConfirm) {
  struct Case {
    const char* name;
    int count;
    size_t size;
  };
  const Case cases[] = {
      {"beyond the socket buffers", 4000, 2000},
      {"all written, the DISCONNECT too", 200, 100},
  };
  int from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subscriber sub(broker_.URI(), "ravo-spool-sub3-" + std::to_string(from));
    const std::string fill(c.size, 'x');
    uint64_t kept = 0;
    {
      mqtt::Loop loop({.time = &sim_});
      auto opened = mq::NewMQ(config(), sim_, &loop);
      ASSERT_TRUE(opened) << opened.error().Text();
      ASSERT_TRUE(broker_.Signal(SIGSTOP));
      loop.Call([&] {
        for (int i = from; i < from + c.count; ++i)
          ASSERT_TRUE(opened->first->Publish(utils::Context::Background(), {"data", "p", "t", "d"},
                                             std::to_string(i) + ";" + fill));
      });
      opened->second();
      kept = mq::SpoolStatsOf(*opened->first)->spooled;
    }
    EXPECT_EQ(kept, uint64_t(c.count));
    ASSERT_TRUE(broker_.Signal(SIGCONT));
    mqtt::Loop loop({.time = &sim_});
    auto opened = mq::NewMQ(config(), sim_, &loop);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(mq::SpoolStatsOf(*opened->first)->messages, kept);
    ASSERT_TRUE(support::Eventually(
        [&] {
          advance(loop, 100ms);
          std::set<int> got;
          for (const auto& g : sub.Got()) {
            if (const int n = std::stoi(g); n >= from) got.insert(n);
          }
          return got.size() == size_t(c.count) && mq::SpoolStatsOf(*opened->first)->messages == 0;
        },
        30s))
        << sub.Got().size() << " kept " << kept;
    opened->second();
    from += c.count;
  }
}

// A close right after a burst, the broker well: the last barrier's answer confirms the burst
// before the DISCONNECT, so nothing goes to the spool and nothing comes twice.
TEST_F(SpooledMQTT, CloseOfAWellBrokerConfirmsItsBurstAndSpoolsNothing) {
  Subscriber sub(broker_.URI(), "ravo-spool-sub6");
  uint64_t kept = 1;
  {
    mqtt::Loop loop({.time = &sim_});
    auto opened = mq::NewMQ(config(), sim_, &loop);
    ASSERT_TRUE(opened) << opened.error().Text();
    publish(loop, *opened->first, 0, 1000);
    opened->second();
    kept = mq::SpoolStatsOf(*opened->first)->spooled;
  }
  EXPECT_EQ(kept, 0u);
  ASSERT_TRUE(support::Eventually([&] { return sub.Got().size() >= 1000; }, 10s))
      << sub.Got().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sub.Got().size(), 1000u);
}

// With a spool, a publication written to the socket is not yet delivered: a broker killed while
// it was frozen never read what waited in its socket buffers, and those publications are sent
// again after the reconnection (the broker's acknowledgement of a barrier behind them never came).
TEST_F(SpooledMQTT, WhatAKilledBrokerNeverReadIsSentAgain) {
  CapturedLog log;
  mqtt::Loop loop({.time = &sim_});
  auto opened = mq::NewMQ(config(), sim_, &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto cb = std::make_shared<RecordingCallback>();
  bus->Callback(cb);
  ASSERT_TRUE(broker_.Signal(SIGSTOP));
  publish(loop, *bus, 0, 20);  // small: all written into the frozen broker's socket buffers
  size_t inFlight = 0;
  loop.Call([&] { inFlight = loop.flow().Messages(); });
  EXPECT_EQ(inFlight, 20u);
  ASSERT_TRUE(broker_.Signal(SIGKILL));
  ASSERT_TRUE(cb->Wait(0, 1));
  ASSERT_TRUE(broker_.Start()) << broker_.Why();
  Subscriber sub(broker_.URI(), "ravo-spool-sub4");  // the killed broker kept no sessions
  sim_.Advance(1s);                                  // the reconnection pause
  ASSERT_TRUE(cb->Wait(1, 1));
  ASSERT_TRUE(support::Eventually([&] { return sub.Got().size() == 20; }, 10s)) << sub.Got().size();
  EXPECT_EQ(sub.Got().front(), "0");
  EXPECT_EQ(sub.Got().back(), "19");
  EXPECT_EQ(mq::SpoolStatsOf(*bus)->spooled, 0u);  // sent again from memory, in order
  close();
}

// A broker that stops reading leaves the connection open: after mq.stallAfter without an
// acknowledgement the client gives it up, what it held and what follows go to the spool, the
// flow gate opens, and once the broker answers again every publication arrives.
TEST_F(SpooledMQTT, AStalledBrokerIsGivenUpToTheSpoolAndNothingIsLost) {
  CapturedLog log;
  Subscriber sub(broker_.URI(), "ravo-spool-sub6");
  mqtt::Loop loop({.time = &sim_});
  metrics::Registry reg;
  auto cfg = config();
  cfg.StallAfter = 2s;
  auto opened = mq::NewMQ(cfg, sim_, &loop, &reg);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto lines = [&](const std::string& prefix) {
    const std::string text = log.Text(), needle = "\"msg\":\"" + prefix;
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  };
  publish(loop, *bus, 0, 10);
  ASSERT_TRUE(support::Eventually([&] { return sub.Got().size() == 10; }, 10s));

  ASSERT_TRUE(broker_.Signal(SIGSTOP));
  publish(loop, *bus, 10, 60);
  size_t inFlight = 0;
  loop.Call([&] { inFlight = loop.flow().Messages(); });
  EXPECT_EQ(inFlight, 50u);
  sim_.Advance(1s);                     // not yet a stall
  std::this_thread::sleep_for(1500ms);  // the loop's checks run every second
  EXPECT_EQ(lines("MQTT 总线停滞"), 0) << log.Text();
  sim_.Advance(1s);
  ASSERT_TRUE(support::Eventually([&] { return lines("MQTT 总线停滞: ") == 1; }, 5s)) << log.Text();
  loop.Call([&] { inFlight = loop.flow().Messages(); });
  EXPECT_EQ(inFlight, 0u);  // the gate is open again
  EXPECT_NE(reg.Text().find("ravo_bus_stalls_total{bus=\"mqtt\"} 1"), std::string::npos);
  publish(loop, *bus, 60, 100);
  EXPECT_EQ(mq::SpoolStatsOf(*bus)->spooled, 90u);  // the 50 it held, and the 40 after

  ASSERT_TRUE(broker_.Signal(SIGCONT));
  ASSERT_TRUE(support::Eventually(
      [&] {
        advance(loop, 100ms);
        std::set<std::string> got;
        for (const auto& g : sub.Got()) got.insert(g);
        return got.size() == 100 && mq::SpoolStatsOf(*bus)->messages == 0;
      },
      30s))
      << sub.Got().size() << log.Text();
  EXPECT_EQ(lines("MQTT 总线停滞结束: "), 1) << log.Text();
  EXPECT_EQ(lines("MQTT Lost错误"), 0) << log.Text();  // the stall's own line says it
  close();
}

// A record the MQTT client can never publish (a wildcard in its topic, spooled while the broker
// was away) is tried mq.spool.maxAttempts times, then set aside in the spool's dead/ with one
// error line; the records around it arrive, and the spool drains.
TEST_F(SpooledMQTT, ARecordTheClientRefusesEndsInDead) {
  CapturedLog log;
  Subscriber sub(broker_.URI(), "ravo-spool-sub5");
  broker_.Stop();
  mqtt::Loop loop({.time = &sim_});
  auto opened = mq::NewMQ(config(), sim_, &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  publish(loop, *bus, 0, 5);
  loop.Call([&] {
    ASSERT_TRUE(bus->Publish(utils::Context::Background(), {"data", "+", "t", "d"}, "poison"));
  });
  publish(loop, *bus, 5, 10);
  ASSERT_TRUE(broker_.Start()) << broker_.Why();
  ASSERT_TRUE(support::Eventually(
      [&] {
        advance(loop, 100ms);
        return sub.Got().size() == 10 && mq::SpoolStatsOf(*bus)->messages == 0;
      },
      20s))
      << sub.Got().size() << log.Text();
  EXPECT_EQ(mq::SpoolStatsOf(*bus)->dead, 1u);
  EXPECT_EQ(mq::SpoolStatsOf(*bus)->delivered, 10u);
  EXPECT_EQ(log.Count("spool 记录被总线拒绝 (第 3 次, 上限 3 次): seq=5: MQTT 发布失败: "
                      "topic:data/+/t/d, Invalid function arguments provided."),
            1)
      << log.Text();
  EXPECT_TRUE(log.HasPrefix("spool 记录被总线拒绝 3 次, 移入死信: seq=5 topic=/data/+/t/d 文件="))
      << log.Text();
  close();
}

}  // namespace
