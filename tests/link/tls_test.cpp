// The link to the driver manager over TLS, against an in-process driver manager that serves
// with SslServerCredentials and requires a client certificate signed by the test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/fake_app.h"
#include "fakes/fake_driver.h"
#include "fakes/fake_driver_manager.h"
#include "link/client.h"
#include "support/certs.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Each row starts its own manager with the named server certificate and checks whether a client
// with that row's settings links. Insecure drops the host name check but not the check of the CA:
// "wrongname" links with it set, while the other CA is refused whether it is set or not.
TEST(LinkTls, CertificatesAcceptedAndRefused) {
  support::Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  struct Case {
    const char* name;
    const char* serverCert;
    const char* host;
    std::string ca;
    bool insecure;
    bool clientCert;
    bool links;
  };
  const Case cases[] = {
      {"name in the certificate", "server", "localhost", certs.Ca(), false, true, true},
      {"address in the certificate", "server", "127.0.0.1", certs.Ca(), false, true, true},
      {"other CA", "server", "127.0.0.1", certs.OtherCa(), false, true, false},
      {"other CA, insecure", "server", "127.0.0.1", certs.OtherCa(), true, true, false},
      {"name not in the certificate", "wrongname", "localhost", certs.Ca(), false, true, false},
      {"name not in the certificate, insecure", "wrongname", "localhost", certs.Ca(), true, true,
       true},
      {"no client certificate", "server", "127.0.0.1", certs.Ca(), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture sink(5);
    fakes::FakeDriverManager dm(0, {.certFile = certs.Cert(c.serverCert),
                                    .keyFile = certs.Key(c.serverCert),
                                    .clientCaFile = certs.Ca()});
    drivergrpc::Config cfg;
    cfg.Host = c.host;
    // The manager is started with port 0, so the port it actually got has to be read back from it.
    cfg.Port = dm.Port();
    cfg.WaitTime = 100ms;
    cfg.Timeout = 5s;
    cfg.Health.RequestTime = 200ms;
    cfg.Health.Retry = 3;
    cfg.Limit = 4;
    cfg.TLS = {.Enable = true, .CaFile = c.ca, .Insecure = c.insecure};
    // The manager demands a client certificate, so leaving these two paths unset is what makes the
    // last row fail; its CA and host are the same as in the second row, which links.
    if (c.clientCert) {
      cfg.TLS.CertFile = certs.Cert("client");
      cfg.TLS.KeyFile = certs.Key("client");
    }
    fakes::FakeApp app;
    auto drv = std::make_shared<fakes::FakeDriver>();
    // Start takes the address of app, so app is declared before the client and outlives it even if
    // the test leaves early.
    auto client = std::make_unique<drivergrpc::Client>(
        cfg, driver::Identity{"abc", "p1", "d1", "n1"}, std::make_shared<driver::GroupId>());
    client->Start(&app, drv, [](const std::string&) -> utils::Result<void> { return {}; });
    if (c.links) {
      EXPECT_TRUE(dm.WaitOpen(7, 10s)) << sink.Dump();
      EXPECT_TRUE(dm.WaitHealth(1, 10s));
      // A request down a stream and its result back up.
      driver::SchemaRequest rq;
      rq.set_request("s1");
      EXPECT_TRUE(dm.Send("SchemaStream", rq));
      EXPECT_TRUE(dm.AwaitResult("s1", 10s).has_value());
    } else {
      // The streams fail with the handshake's reason, and nothing reaches the manager.
      // The streams' start lines come first; the refusal follows once the handshake has failed.
      EXPECT_TRUE(sink.WaitFor({"stream"}, 10s, 7)) << sink.Dump();
      // Searching without the first letter matches both "Handshake" and "handshake"; "Peer name"
      // covers a refusal that is worded by the host name check instead.
      EXPECT_TRUE(support::Eventually(
          [&] {
            const std::string dump = sink.Dump();
            return dump.find("andshake") != std::string::npos ||
                   dump.find("Peer name") != std::string::npos;
          },
          10s))
          << sink.Dump();
      // These checks come after the refusal was logged; made earlier, they would pass merely
      // because no connection had been tried yet.
      EXPECT_TRUE(dm.Streams().empty());
      EXPECT_TRUE(dm.HealthRequests().empty());
    }
    // The client goes first, so that its streams end from its own side and not because the manager
    // disappeared.
    client.reset();
    dm.Shutdown();
  }
}

// No manager runs here: the missing CA file alone has to produce the logged error, which names the
// path so that a wrong setting can be found.
TEST(LinkTls, UnreadableFilesFailTheDial) {
  support::LogCapture sink(5);
  drivergrpc::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = 1;
  cfg.WaitTime = 100ms;
  cfg.Timeout = 5s;
  cfg.Health.RequestTime = 200ms;
  cfg.Health.Retry = 1;
  cfg.Limit = 4;
  cfg.TLS = {.Enable = true, .CaFile = "/nonexistent/ca.pem"};
  fakes::FakeApp app;
  auto client = std::make_unique<drivergrpc::Client>(cfg, driver::Identity{"abc", "p1", "d1", "n1"},
                                                     std::make_shared<driver::GroupId>());
  client->Start(&app, std::make_shared<fakes::FakeDriver>(),
                [](const std::string&) -> utils::Result<void> { return {}; });
  EXPECT_TRUE(sink.WaitFor({"TLS: cannot read the CA file /nonexistent/ca.pem"}, 5s))
      << sink.Dump();
}

}  // namespace
