// MQTT connections over TLS against real brokers: which certificates are accepted, what a
// refusal says, and reading what TLS has buffered when many packets share one record.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "support/certs.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/tls_proxy.h"

namespace {

using namespace std::chrono_literals;

struct Recorder : mqtt::Client::Handler {
  std::atomic<int> connects{0}, failures{0}, subscribed{0};
  std::atomic<size_t> messages{0};
  std::mutex mu;
  std::string lastFailure;
  mqtt::Loop* holdsFlow = nullptr;  // each message counts in the loop's flow gate until released

  void OnConnect() override { ++connects; }
  void OnConnectFailed(int, const std::string& why) override {
    std::lock_guard lk(mu);
    lastFailure = why;
    ++failures;
  }
  void OnMessage(std::string_view, std::string_view) override {
    ++messages;
    if (holdsFlow) holdsFlow->flow().Add(1);
  }
  void OnSubscribed(int, int) override { ++subscribed; }
  std::string Failure() {
    std::lock_guard lk(mu);
    return lastFailure;
  }
};

TEST(MqttTls, CertificatesAcceptedAndRefused) {
  support::Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  // Both brokers ask for a client certificate signed by the test CA.
  support::Mosquitto good({.tls = {.certFile = certs.Cert("server"),
                                   .keyFile = certs.Key("server"),
                                   .caFile = certs.Ca(),
                                   .requireClientCert = true}});
  support::Mosquitto wrongName({.tls = {.certFile = certs.Cert("wrongname"),
                                        .keyFile = certs.Key("wrongname"),
                                        .caFile = certs.Ca(),
                                        .requireClientCert = true}});
  if (!good.Ok()) GTEST_SKIP() << good.Why();
  if (!wrongName.Ok()) GTEST_SKIP() << wrongName.Why();

  struct Case {
    const char* name;
    support::Mosquitto* broker;
    std::string host;
    std::string ca;
    bool insecure;
    bool clientCert;
    std::string failure;  // empty: the connection is accepted
  };
  const Case cases[] = {
      {"name in the certificate", &good, "localhost", certs.Ca(), false, true, ""},
      {"address in the certificate", &good, "127.0.0.1", certs.Ca(), false, true, ""},
      {"other CA", &good, "127.0.0.1", certs.OtherCa(), false, true,
       "TLS: server certificate refused: self-signed certificate in certificate chain"},
      {"other CA, insecure", &good, "127.0.0.1", certs.OtherCa(), true, true,
       "TLS: server certificate refused: self-signed certificate in certificate chain"},
      {"address not in the certificate", &wrongName, "127.0.0.1", certs.Ca(), false, true,
       "TLS: server certificate refused: IP address mismatch"},
      {"name not in the certificate", &wrongName, "localhost", certs.Ca(), false, true,
       "TLS: server certificate refused: hostname mismatch"},
      {"name not in the certificate, insecure", &wrongName, "localhost", certs.Ca(), true, true,
       ""},
      {"no client certificate", &good, "127.0.0.1", certs.Ca(), false, false, "*"},
  };

  mqtt::Loop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::unique_ptr<mqtt::Client> client;
    mqtt::Options o;
    o.host = c.host;
    o.port = c.broker->Port();
    o.tls = {.Enable = true, .CaFile = c.ca, .Insecure = c.insecure};
    if (c.clientCert) {
      o.tls.CertFile = certs.Cert("client");
      o.tls.KeyFile = certs.Key("client");
    }
    const size_t logBefore = c.broker->Log().size();
    loop.Call([&] {
      client = std::make_unique<mqtt::Client>(loop, o, rec);
      client->Connect();
    });
    ASSERT_TRUE(support::Eventually([&] { return rec.connects + rec.failures > 0; }, 10s));
    if (c.failure.empty()) {
      EXPECT_EQ(rec.connects, 1) << rec.Failure();
    } else {
      EXPECT_EQ(rec.connects, 0);
      EXPECT_EQ(rec.failures, 1);
      if (c.failure != "*") {
        EXPECT_EQ(rec.Failure(), c.failure);
      }
      EXPECT_FALSE(rec.Failure().empty());
      // The MQTT CONNECT never reached the broker: it waits behind the handshake.
      EXPECT_EQ(c.broker->Log().find("New client connected", logBefore), std::string::npos);
    }
    loop.Call([&] { client.reset(); });
  }
}

// Files that load but cannot serve fail the attempt before any dial, with what is wrong.
TEST(MqttTls, UnusableFilesFailTheAttempt) {
  support::Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  struct Case {
    const char* name;
    utils::TlsConfig tls;
    std::string failure;  // prefix
  };
  const Case cases[] = {
      {"CA file without certificates",
       {.Enable = true, .CaFile = certs.Dir() + "/client.ext"},
       "TLS: cannot load the CA file " + certs.Dir() + "/client.ext: "},
      {"key of another certificate",
       {.Enable = true,
        .CaFile = certs.Ca(),
        .CertFile = certs.Cert("client"),
        .KeyFile = certs.Key("server")},
       "TLS: cannot use the key file " + certs.Key("server") + " with " + certs.Cert("client")},
  };
  mqtt::Loop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::unique_ptr<mqtt::Client> client;
    mqtt::Options o;
    o.host = "127.0.0.1";
    o.port = support::FreePort();  // never dialled
    o.tls = c.tls;
    loop.Call([&] {
      client = std::make_unique<mqtt::Client>(loop, o, rec);
      client->Connect();
    });
    ASSERT_TRUE(support::Eventually([&] { return rec.failures == 1; }));
    EXPECT_EQ(rec.Failure().rfind(c.failure, 0), 0u) << rec.Failure();
    loop.Call([&] { client.reset(); });
  }
}

// A TLS-terminating proxy forwards the broker's packets in records of several kilobytes, and one
// read takes several records at once: what a read leaves stays decrypted or buffered inside
// OpenSSL, where the socket's readiness does not show it. Read with the flow gate open, and with
// a gate that closes every few hundred messages (a session stopped in the middle of what it has
// buffered must go on when the gate opens, with nothing more arriving on its socket).
TEST(MqttTls, BurstOfSmallMessagesInLargeRecordsIsReadToTheEnd) {
  support::Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  support::TlsProxy proxy(
      {.certFile = certs.Cert("server"), .keyFile = certs.Key("server"), .target = broker.Port()});
  if (!proxy.Ok()) GTEST_SKIP() << proxy.Why();

  for (bool gated : {false, true}) {
    SCOPED_TRACE(gated ? "gated" : "open");
    mqtt::Loop loop(mqtt::Loop::Options{.flow = {.highMessages = 300, .highBytes = 1 << 20}});
    Recorder subRec, pubRec;
    if (gated) subRec.holdsFlow = &loop;
    std::unique_ptr<mqtt::Client> sub, pub;
    mqtt::Options so;
    so.host = "127.0.0.1";
    so.port = proxy.Port();
    so.tls = {.Enable = true, .CaFile = certs.Ca()};
    so.gated = gated;
    mqtt::Options po;
    po.host = "127.0.0.1";
    po.port = broker.Port();
    loop.Call([&] {
      sub = std::make_unique<mqtt::Client>(loop, so, subRec);
      pub = std::make_unique<mqtt::Client>(loop, po, pubRec);
      sub->Connect();
      pub->Connect();
    });
    ASSERT_TRUE(support::Eventually([&] { return subRec.connects == 1 && pubRec.connects == 1; }))
        << subRec.Failure();
    loop.Call([&] { ASSERT_TRUE(sub->Subscribe("b", 0).has_value()); });
    ASSERT_TRUE(support::Eventually([&] { return subRec.subscribed == 1; }));

    constexpr size_t kN = 20000;
    loop.Call([&] {
      for (size_t i = 0; i < kN; ++i) ASSERT_TRUE(pub->Publish("b", "x", 0).has_value());
    });
    // The bus side: whatever the session counted in flight is released, a batch at a time.
    auto drained = [&] {
      loop.Call([&] {
        if (size_t n = loop.flow().Messages()) loop.flow().Done(n, n);
      });
      return subRec.messages == kN;
    };
    EXPECT_TRUE(support::Eventually(drained, 20s)) << subRec.messages << " of " << kN;
    loop.Call([&] {
      sub.reset();
      pub.reset();
    });
  }
}

}  // namespace
