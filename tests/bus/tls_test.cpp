// The bus clients over TLS: MQTT against mosquitto with a TLS listener, RabbitMQ against a
// private node with an amqps listener (and a TLS proxy whose certificate names another host),
// Kafka's settings and its handshake against a TLS endpoint in front of the mock cluster (the
// mock cluster itself speaks plaintext only and advertises its plaintext address, so a full
// Kafka round trip over TLS cannot be run here).
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <map>
#include <string>

#include "bus/config.h"
#include "bus/kafka.h"
#include "bus/mqtt.h"
#include "bus/rabbit.h"
#include "mqtt/loop.h"
#include "recorder.h"
#include "support/certs.h"
#include "support/mosquitto.h"
#include "support/rabbitmq.h"
#include "support/tls_proxy.h"

namespace {

using namespace std::chrono_literals;
using mqtest::Inbox;

utils::TlsConfig tlsFor(const support::Certs& certs, std::string ca, bool insecure = false,
                        bool clientCert = true) {
  utils::TlsConfig t{.Enable = true, .CaFile = std::move(ca), .Insecure = insecure};
  if (clientCert) {
    t.CertFile = certs.Cert("client");
    t.KeyFile = certs.Key("client");
  }
  return t;
}

TEST(BusTls, MqttRoundTripAndRefusedServer) {
  support::Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  support::Mosquitto broker({.tls = {.certFile = certs.Cert("server"),
                                     .keyFile = certs.Key("server"),
                                     .caFile = certs.Ca(),
                                     .requireClientCert = true}});
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  mqtt::Loop loop;
  mq::MQTTConfig cfg;
  cfg.Host = "localhost";
  cfg.Port = broker.Port();
  cfg.ProtocolVersion = 4;
  cfg.TLS = tlsFor(certs, certs.Ca());
  EXPECT_EQ(cfg.DNS(), "ssl://localhost:" + std::to_string(broker.Port()));
  {
    auto r = mq::NewMQTTClient(cfg, &loop);
    ASSERT_TRUE(r) << r.error().Text();
    auto [bus, close] = *r;
    Inbox in;
    ASSERT_TRUE(bus->Consume(utils::Context::Background(), {"data", "+"}, -1, in.Handler()));
    ASSERT_TRUE(bus->Publish(utils::Context::Background(), {"data", "d1"}, "over tls"));
    ASSERT_TRUE(in.WaitPayload("over tls"));
    close();
  }
  cfg.TLS = tlsFor(certs, certs.OtherCa());
  auto r = mq::NewMQTTClient(cfg, &loop);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("TLS: server certificate refused"), std::string::npos)
      << r.error().Text();
}

TEST(BusTls, RabbitRoundTripAndRefusals) {
  support::Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  support::RabbitMQ node(
      {.certFile = certs.Cert("server"), .keyFile = certs.Key("server"), .caFile = certs.Ca()});
  if (!node.Ok()) GTEST_SKIP() << node.Why();
  // The node's plain listener behind a certificate for wrong.invalid.
  support::TlsProxy wrongName({.certFile = certs.Cert("wrongname"),
                               .keyFile = certs.Key("wrongname"),
                               .target = node.Port()});
  if (!wrongName.Ok()) GTEST_SKIP() << wrongName.Why();

  struct Case {
    const char* name;
    std::string host;
    int port;
    utils::TlsConfig tls;
    std::string failure;  // empty: a round trip works
  };
  const Case cases[] = {
      {"name in the certificate", "localhost", node.SslPort(), tlsFor(certs, certs.Ca()), ""},
      {"other CA", "localhost", node.SslPort(), tlsFor(certs, certs.OtherCa()),
       "SSL peer cert verification failed"},
      {"other CA, insecure", "localhost", node.SslPort(), tlsFor(certs, certs.OtherCa(), true),
       "SSL peer cert verification failed"},
      {"no client certificate", "localhost", node.SslPort(),
       tlsFor(certs, certs.Ca(), false, false), ""},
      {"name not in the certificate", "localhost", wrongName.Port(), tlsFor(certs, certs.Ca()),
       "SSL hostname verification failed"},
      {"name not in the certificate, insecure", "localhost", wrongName.Port(),
       tlsFor(certs, certs.Ca(), true), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mq::RabbitMQConfig cfg;
    cfg.Host = c.host;
    cfg.Port = c.port;
    cfg.Username = "guest";
    cfg.Password = "guest";
    cfg.TLS = c.tls;
    auto r = mq::NewRabbitClient(cfg);
    if (std::string(c.name) == "no client certificate") {
      // The node refuses the handshake: the dial or the login fails, whichever sees it.
      EXPECT_FALSE(r);
      continue;
    }
    if (!c.failure.empty()) {
      // Refused at the dial, before a byte of AMQP went out.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("dial tls localhost:"), std::string::npos)
          << r.error().Text();
      EXPECT_NE(r.error().Text().find(c.failure), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    auto [bus, close] = *r;
    auto ctx = utils::Context::Background()
                   .WithValue("exchange", std::string("x-tls"))
                   .WithValue("queue", std::string("q-tls"));
    Inbox in;
    auto sub = bus->Consume(ctx, {"data", "#"}, -1, in.Handler());
    ASSERT_TRUE(sub) << sub.error().Text();
    ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, "amqps"));
    EXPECT_TRUE(in.WaitPayload("amqps"));
    close();
  }
}

TEST(BusTls, KafkaSettingsAndHandshake) {
  support::Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  mq::KafkaConfig k;
  k.Brokers = {"b1:9093"};
  auto props = [&] {
    std::map<std::string, std::string> m;
    auto r = mq::kafka::getConfig(k);
    EXPECT_TRUE(r);
    if (r)
      for (auto& [key, v] : *r) m[key] = v;
    return m;
  };
  EXPECT_EQ(props().count("security.protocol"), 0u);  // off: plaintext
  k.TLS = tlsFor(certs, certs.Ca());
  auto m = props();
  EXPECT_EQ(m["security.protocol"], "ssl");
  EXPECT_EQ(m["ssl.ca.location"], certs.Ca());
  EXPECT_EQ(m["ssl.certificate.location"], certs.Cert("client"));
  EXPECT_EQ(m["ssl.key.location"], certs.Key("client"));
  EXPECT_EQ(m["ssl.endpoint.identification.algorithm"], "https");
  k.TLS.Insecure = true;
  EXPECT_EQ(props()["ssl.endpoint.identification.algorithm"], "none");

  // A TLS endpoint in front of the mock cluster: the metadata request (what opening the client
  // waits for) goes through it; a client trusting another CA is refused at the handshake.
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  ASSERT_NE(owner, nullptr) << err;
  rd_kafka_mock_cluster_t* mock = rd_kafka_mock_cluster_new(owner, 1);
  std::string boot = rd_kafka_mock_cluster_bootstraps(mock);
  int mockPort = std::stoi(boot.substr(boot.rfind(':') + 1));
  {
    support::TlsProxy proxy(
        {.certFile = certs.Cert("server"), .keyFile = certs.Key("server"), .target = mockPort});
    if (!proxy.Ok()) GTEST_SKIP() << proxy.Why();
    k.Brokers = {"localhost:" + std::to_string(proxy.Port())};
    k.TLS = tlsFor(certs, certs.Ca());
    {
      auto r = mq::NewKafkaClient(k);
      EXPECT_TRUE(r) << r.error().Text();
      if (r) r->second();
    }
    k.TLS = tlsFor(certs, certs.OtherCa());
    auto r = mq::NewKafkaClient(k);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("创建kafka客户端错误:"), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find("certificate verify failed"), std::string::npos)
        << r.error().Text();
  }
  {
    // A certificate for another host: refused unless insecure.
    support::TlsProxy proxy({.certFile = certs.Cert("wrongname"),
                             .keyFile = certs.Key("wrongname"),
                             .target = mockPort});
    if (!proxy.Ok()) GTEST_SKIP() << proxy.Why();
    k.Brokers = {"localhost:" + std::to_string(proxy.Port())};
    k.TLS = tlsFor(certs, certs.Ca());
    auto r = mq::NewKafkaClient(k);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("certificate verify failed"), std::string::npos)
        << r.error().Text();
    k.TLS.Insecure = true;
    r = mq::NewKafkaClient(k);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) r->second();
  }
  rd_kafka_mock_cluster_destroy(mock);
  rd_kafka_destroy(owner);
}

}  // namespace
