// The bus probes of the configuration check against real brokers: each kind answers what
// accepted it, a refused connection says why, and a broker that never answers is given up within
// the probe's limit, not the client's own (20 or 30 s).
#include "bus/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>

#include "mqtt/client.h"
#include "mqtt/loop.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/rabbitmq.h"
#include "support/silent_server.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Far below both the 5 s of kLate and the 20 s connect timeout the MQTT case configures, so the
// elapsed time tells which limit ended a probe.
constexpr auto kLimit = 500ms;
// A probe of a silent peer ends at its limit; this much later is a limit not applied.
constexpr auto kLate = 5s;

// Hands back the result of f and writes its duration to `took`, so one call can be checked for
// both outcome and time. The steady clock keeps a change of the system time out of the
// measurement.
template <class F>
auto Timed(F&& f, std::chrono::steady_clock::duration& took) {
  const auto start = std::chrono::steady_clock::now();
  auto r = f();
  took = std::chrono::steady_clock::now() - start;
  return r;
}

TEST(ProbeBus, MQTT) {
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  support::SilentServer silent;
  ASSERT_TRUE(silent.Ok()) << silent.Why();
  mqtt::Loop loop;
  mq::Config cfg;
  cfg.Type = "MQTT";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = broker.Port();
  cfg.MQTT.Username = "admin";
  cfg.MQTT.Password = "pw";
  cfg.MQTT.ProtocolVersion = 4;
  // Deliberately longer than kLate: a probe that waited for this setting instead of kLimit would
  // take about 20 s and fail the check on `took`.
  cfg.MQTT.ConnectTimeout = 20;
  auto ok = mq::ProbeBus(cfg, loop, kLimit);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, fmt::format("mqtt 127.0.0.1:{} accepted the connection", broker.Port()));

  cfg.MQTT.Port = support::FreePort();
  auto refused = mq::ProbeBus(cfg, loop, kLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format("mqtt 127.0.0.1:{}: Connection refused", cfg.MQTT.Port));

  cfg.MQTT.Port = silent.Port();
  std::chrono::steady_clock::duration took{};
  auto hung = Timed([&] { return mq::ProbeBus(cfg, loop, kLimit); }, took);
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error().Text(), HasSubstr("connect timed out"));
  EXPECT_LT(took, kLate);

  // The port still belongs to the silent server, so getting the version error rather than a
  // timeout shows that the version is what stops this probe.
  cfg.MQTT.ProtocolVersion = 6;
  EXPECT_THAT(mq::ProbeBus(cfg, loop, kLimit).error().Text(), HasSubstr("不支持的MQTT协议版本"));
  // The type is matched by its configured name: RabbitMQ is "rabbit", so "amqp" is unknown even
  // though it names the protocol.
  cfg.Type = "amqp";
  EXPECT_EQ(mq::ProbeBus(cfg, loop, kLimit).error().Text(), "未知mq类型");
}

TEST(ProbeBus, ManyMQTTBrokersAtOnceEachWithItsOutcome) {
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  support::SilentServer silent;
  ASSERT_TRUE(silent.Ok()) << silent.Why();
  mqtt::Loop loop;
  auto at = [](int port) {
    mqtt::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    // ConnectEach takes no limit of its own; each connection brings its limit in its options.
    o.connectTimeout = kLimit;
    return o;
  };
  const int closed = support::FreePort();
  std::chrono::steady_clock::duration took{};
  auto results = Timed(
      [&] {
        // Outcomes are mixed on purpose: silent at 0 and 3, live at 1 and 4, closed at 2. Results
        // must follow the input order; in order of completion the two timeouts would come last and
        // the checks by index would fail.
        return mqtt::ConnectEach(loop, {at(silent.Port()), at(broker.Port()), at(closed),
                                        at(silent.Port()), at(broker.Port())});
      },
      took);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_THAT(results[0].error().Text(), HasSubstr("connect timed out"));
  EXPECT_TRUE(results[1]);
  // The bare reason, without the "mqtt host:port: " prefix that ProbeBus puts before it.
  EXPECT_EQ(results[2].error().Text(), "Connection refused");
  EXPECT_FALSE(results[3]);
  EXPECT_TRUE(results[4]);
  // All at once: the two silent ones cost one limit, not two.
  EXPECT_LT(took, kLate);
  EXPECT_TRUE(mqtt::ConnectEach(loop, {}).empty());
}

TEST(ProbeBus, Kafka) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // On success the new handle takes over `conf`, which is why the test never destroys it.
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  ASSERT_NE(owner, nullptr) << err;
  // The mock cluster lives on the `owner` handle, which serves only as its host; the probe reaches
  // it over the bootstrap address like any other broker.
  rd_kafka_mock_cluster_t* mock = rd_kafka_mock_cluster_new(owner, 3);
  mqtt::Loop loop;
  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka.Brokers = {rd_kafka_mock_cluster_bootstraps(mock)};
  auto ok = mq::ProbeBus(cfg, loop, 5s);
  ASSERT_TRUE(ok) << ok.error().Text();
  // The 3 is the broker count given to the mock, so the answer comes from cluster metadata and not
  // from the single configured bootstrap entry.
  EXPECT_THAT(*ok, HasSubstr("answered: 3 brokers in the cluster"));

  // Replaces the whole list, leaving no reachable broker although the mock is still running.
  cfg.Kafka.Brokers = {fmt::format("127.0.0.1:{}", support::FreePort())};
  std::chrono::steady_clock::duration took{};
  auto away = Timed([&] { return mq::ProbeBus(cfg, loop, kLimit); }, took);
  ASSERT_FALSE(away);
  EXPECT_THAT(away.error().Text(), HasSubstr(cfg.Kafka.Brokers[0]));
  EXPECT_LT(took, kLate);

  // The broker address is still the unreachable one, so an error about the version shows that the
  // text "two" was rejected, not the connection.
  cfg.Kafka.Version = "two";
  EXPECT_THAT(mq::ProbeBus(cfg, loop, kLimit).error().Text(), HasSubstr("解析kafka的version错误"));
  // The cluster goes before the handle it was created on; the reverse order would leave it
  // pointing at a destroyed owner.
  rd_kafka_mock_cluster_destroy(mock);
  rd_kafka_destroy(owner);
}

TEST(ProbeBus, RabbitMQ) {
  // The silent peer is tried before the real node is started, so the time limit is checked even
  // where the node cannot run and the rest is skipped.
  support::SilentServer silent;
  ASSERT_TRUE(silent.Ok()) << silent.Why();
  mqtt::Loop loop;
  mq::Config cfg;
  cfg.Type = "rabbit";
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = silent.Port();
  cfg.Rabbit.Username = "guest";
  cfg.Rabbit.Password = "guest";
  std::chrono::steady_clock::duration took{};
  auto hung = Timed([&] { return mq::ProbeBus(cfg, loop, kLimit); }, took);
  // Only failure and elapsed time are checked here; the wording of the error is left open.
  ASSERT_FALSE(hung);
  EXPECT_LT(took, kLate);

  support::RabbitMQ node;
  if (!node.Ok()) GTEST_SKIP() << node.Why();
  cfg.Rabbit.Port = node.Port();
  auto ok = mq::ProbeBus(cfg, loop, 5s);
  ASSERT_TRUE(ok) << ok.error().Text();
  // The configuration names no virtual host, so the message also pins the default, "/".
  EXPECT_EQ(*ok, fmt::format("rabbitmq 127.0.0.1:{} accepted the login of guest to virtual host /",
                             node.Port()));
  cfg.Rabbit.Password = "wrong-Secret";
  auto refused = mq::ProbeBus(cfg, loop, 5s);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("ACCESS_REFUSED"));
  // The error text is shown to whoever runs the check, so it must carry the broker's reason
  // without repeating the configured password.
  EXPECT_THAT(refused.error().Text(), testing::Not(HasSubstr("wrong-Secret")));
}

}  // namespace
