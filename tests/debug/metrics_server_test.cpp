// The metrics listener: what a scrape returns is valid text format by promtool's own check, with
// every family the driver registers, and a listener that cannot bind leaves the rest running.
#include "debug/metrics_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_metrics.h"
#include "bus/spooled.h"
#include "link/client.h"
#include "metrics/metrics.h"
#include "mqtt/loop.h"
#include "ravo/driver_metrics.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/process.h"
#include "utils/json.h"

namespace {

using namespace std::chrono_literals;

// promtool's verdict on `text`: its exit status and what it said.
support::RunResult Promtool(const std::string& text) {
  // The search comes first so that a machine without the tool fails with an install hint.
  // ADD_FAILURE records the failure without leaving the function, so a default-constructed result
  // is still handed back and the caller's own checks run on it.
  const std::string promtool = support::FindProgram({"promtool"});
  if (promtool.empty()) {
    ADD_FAILURE() << "promtool not found: scripts/setup-deps.sh installs it (Debian package "
                     "prometheus)";
    return {};
  }
  const std::string dir = support::MakeTempDir("metrics");
  const std::string file = dir + "/scrape.txt";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the shell
  // below finds the whole text in the file.
  std::ofstream(file) << text;
  // promtool takes the metrics on standard input, hence the shell and its redirection instead of
  // running the program directly.
  auto r = support::Run(
      {.argv = {"/bin/sh", "-c", fmt::format("{} check metrics < {}", promtool, file)}}, 30s);
  support::RemoveAll(dir);
  return r;
}

// All series are registered and given distinct values before the listener starts; one scrape is
// then searched for those values and handed to promtool.
TEST(MetricsServer, ScrapeOfEveryDriverFamilyPassesPromtool) {
  support::LogCapture logs;
  metrics::Registry reg;
  metrics::AddProcessCollector(reg, "v4.0.3");
  // Label values as gateways may name themselves: quotes, backslashes, line feeds, non-ASCII.
  auto a = service::GatewayMetrics::Make(reg, "10.0.0.5:1883", "GW\"01\\\n", [] { return 1.5; });
  auto b = service::GatewayMetrics::Make(reg, "[::1]:1883", "网关-2", [] { return 0.0; });
  // The 3 comes back as the value of the reports counter below, while the 1.5 beside it comes from
  // the callback given to Make.
  a->reports->Inc(3);
  a->Dropped(service::Drop::NotJson);
  a->connected->Set(1);
  auto commands = service::CommandMetrics::Make(reg);
  commands->duration->Observe(0.2);
  // The counters are indexed by the enum's numeric value, so this also ties Deadline to the label
  // reason="deadline" expected in the scrape.
  commands->failed[size_t(service::CommandFailure::Deadline)]->Inc();
  auto bus = mq::BusCounters::Make(reg, "mqtt", nullptr);
  bus->sent->Inc(7);
  // The figures come from a callback and agree with each other: 40 spooled less 28 replayed leaves
  // the 12 messages. The 12 and the 28 are looked up in the scrape.
  auto spool = mq::SpoolSeries(reg, "mqtt", [] {
    return mq::SpoolStats{.bytes = 4096, .messages = 12, .spooled = 40, .replayed = 28};
  });
  // No request is made on this client. It is built for the series it adds to the registry, which
  // is why its open streams and its run bucket are expected at 0.
  drivergrpc::Client link(drivergrpc::Config{}, driver::Identity{}, nullptr, utils::RealTime(),
                          &reg);

  const int port = support::FreePort();
  auto srv = debug::StartMetrics("", std::to_string(port), reg);
  // Wait alone does not prove that the port was bound: with a port already taken it returns true
  // as well. The check of Ended right after it tells the two apart.
  ASSERT_TRUE(srv->Wait(5s));
  ASSERT_FALSE(srv->Ended()) << logs.Dump();
  EXPECT_EQ(logs.With(fmt::format("metrics启动: 地址=127.0.0.1:{}", port)).size(), 1u);

  httplib::Client http("127.0.0.1", port);
  auto res = http.Get("/metrics");
  // A fatal check, because a null result would be dereferenced on the next lines.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = res->body;
  // Two layers of escaping meet in these literals. The label is GW, a quote, 01, a backslash and a
  // line feed; the text format writes it as GW\"01\\\n, and the C++ source doubles each backslash
  // and escapes the quote once more.
  for (std::string_view want : {
           "ravo_gateway_reports_received_total{broker=\"10.0.0.5:1883\",sn=\"GW\\\"01\\\\\\n\"} 3",
           "ravo_gateway_seconds_since_last_report{broker=\"10.0.0.5:1883\",sn=\"GW\\\"01\\\\\\n\"}"
           " 1.5",
           "ravo_commands_failed_total{reason=\"deadline\"} 1",
           "ravo_bus_publications_total{bus=\"mqtt\",outcome=\"sent\"} 7",
           "ravo_spool_messages{bus=\"mqtt\"} 12",
           "ravo_spool_replayed_total{bus=\"mqtt\"} 28",
           "ravo_link_streams_open 0",
           "ravo_link_request_duration_seconds_bucket{kind=\"run\",le=\"+Inf\"} 0",
           "ravo_driver_build_info{version=\"v4.0.3\"} 1",
       }) {
    // A plain substring search, so other series and the order of the families do not matter. The
    // 1.5 sample is split over two literals that the compiler joins into one string.
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin\n" << text;
  }
  // Both the exit status and the output are checked, so a remark that promtool prints while still
  // exiting with 0 fails the test too.
  auto check = Promtool(text);
  EXPECT_EQ(check.status, 0) << check.output << "\n" << text;
  EXPECT_EQ(check.output, "") << text;

  EXPECT_EQ(http.Get("/other")->status, 404);
  // Ended is read straight after Stop with no polling, so Stop may return only once the listener
  // has finished.
  srv->Stop();
  EXPECT_TRUE(srv->Ended());
}

TEST(MetricsServer, APortTakenIsLoggedAndOnlyTheListenerEnds) {
  support::LogCapture logs;
  metrics::Registry reg;
  // The returned socket stays open and listening until the end of the test, which is what makes
  // the bind below fail with "Address already in use".
  auto [fd, port] = support::ListenOnFreePort();
  ASSERT_GE(fd, 0);
  auto srv = debug::StartMetrics("127.0.0.1", std::to_string(port), reg);
  ASSERT_TRUE(srv->Wait(5s));
  // Polled, because Wait can return before the failed listener is marked as ended.
  ASSERT_TRUE(support::Eventually([&] { return srv->Ended(); }));
  const std::string line = fmt::format(
      "metrics启动: 地址=127.0.0.1:{}. listen tcp 127.0.0.1:{}: bind: Address already in use", port,
      port);
  EXPECT_EQ(logs.With(line).size(), 1u) << logs.Dump();
  // One error line in total: the failure must not be reported a second time in other words.
  EXPECT_EQ(logs.With("ERROR").size(), 1u);
  // Stop is called here on a listener that has already ended by itself, and it has to return in
  // that state too.
  srv->Stop();
  ::close(fd);
}

// On success the caller owns the descriptor and must close it; on failure the socket is closed
// here and -1 is returned.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a connection receives until the server closes it (or `within` passes).
std::string ReadAll(int fd, std::chrono::milliseconds within) {
  std::string got;
  // One deadline covers all the reads. Each poll gets only the time that is left, so a peer
  // sending a little at a time cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a whole millisecond left counts as time up.
    if (left <= 0ms) return got;
    pollfd p{fd, POLLIN, 0};
    // Zero is a timeout and a negative value an error. Both return what has arrived so far, so the
    // caller cannot tell them from a close.
    if (poll(&p, 1, int(left.count())) <= 0) return got;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed in an orderly way, a negative value a failure such as a reset;
    // the text gathered before either is kept.
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

// Four clients sending their request a byte a second hold four of the listener's connection
// slots, and none of its two workers: every scrape beside them is answered at once. (Served a
// connection at a time, the first scrape waited for every trickler before it.)
TEST(MetricsServer, ScrapesBesideClientsTricklingBytesAreAnsweredAtOnce) {
  support::LogCapture logs;
  metrics::Registry reg;
  metrics::AddProcessCollector(reg, "v4.0.3");
  const int port = support::FreePort();
  auto srv = debug::StartMetrics("127.0.0.1", std::to_string(port), reg);
  ASSERT_TRUE(srv->Wait(5s));

  // Shared with the client threads: they read `done` to know when to leave and count in `trickled`
  // the bytes they have sent.
  std::atomic<bool> done{false};
  std::atomic<int> trickled{0};
  std::vector<std::thread> tricklers;
  for (int t = 0; t < 4; ++t) {
    tricklers.emplace_back([&] {
      // The request is 42 bytes long, so at a byte a second it would need some 42 seconds and is
      // cut long before it is whole.
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      // After a cut the thread connects again, so the pressure on the listener lasts until `done`
      // is set.
      while (!done) {
        int fd = Connect(port);
        if (fd < 0) return;
        // A byte a second; the listener cuts the connection once its request has taken 5 s.
        for (size_t i = 0; i < request.size() && !done; ++i) {
          // MSG_NOSIGNAL turns a write to a cut connection into an error return; without it
          // SIGPIPE would kill the whole test process.
          if (send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) break;
          ++trickled;
          // The second is slept in ten slices, so a thread notices `done` within about 100 ms and
          // the joins at the end stay short.
          for (int w = 0; w < 10 && !done; ++w) std::this_thread::sleep_for(100ms);
        }
        ::close(fd);
      }
    });
  }
  // The scrapes begin only after four bytes, counted over all the threads, have gone out.
  ASSERT_TRUE(support::Eventually([&] { return trickled >= 4; }));

  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(1s);
  // A scrape stuck behind a slow client then shows up as a missing result instead of blocking the
  // test.
  http.set_read_timeout(1s);
  // Ten scrapes with half a second between them cover about five seconds, roughly the time a slow
  // client is allowed, so they run beside connections at different stages of their request.
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto res = http.Get("/metrics");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << "scrape " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << "scrape " << i;
    EXPECT_LT(took, 1s) << "scrape " << i;
    std::this_thread::sleep_for(500ms);
  }
  // The flag must be set before the joins, or the loops would not end. The threads use this
  // function's locals by reference, so they have to be joined before it returns.
  done = true;
  for (auto& t : tricklers) t.join();
}

// Connections beyond the bound are answered 503 at once and closed; a request that does not come
// whole within the transfer limit is answered 408; the listener serves again once they are gone.
TEST(MetricsServer, BoundsItsConnectionsAndTheTimeOfARequest) {
  support::LogCapture logs;
  metrics::Registry reg;
  const int port = support::FreePort();
  // The limits are shrunk so that two idle connections fill the listener and a request runs out of
  // time in under a second. The empty braces before them leave the health sources unset.
  auto srv = debug::StartMetrics("127.0.0.1", std::to_string(port), reg, {},
                                 {.transfer = 800ms, .workers = 1, .connections = 2});
  ASSERT_TRUE(srv->Wait(5s));

  int a = Connect(port), b = Connect(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Eight bytes that do not even finish the request line, so this connection waits until the
  // transfer limit ends it. The other one sends nothing at all.
  send(a, "GET /met", 8, MSG_NOSIGNAL);
  // Both held: the third connection is refused at once.
  ASSERT_TRUE(support::Eventually([&] {
    // Retried, because a connect succeeds as soon as the kernel has finished the handshake, which
    // may be before the listener has counted the first two. If Connect gives -1, poll ignores that
    // descriptor and the round ends with empty text.
    int c = Connect(port);
    std::string got = ReadAll(c, 300ms);
    ::close(c);
    return got.starts_with("HTTP/1.1 503 Service Unavailable\r\n");
  }));
  // The clock starts after the connection was opened, so part of the 800 ms has already gone; the
  // 2 s bound leaves room for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ReadAll(a, 3s).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(a);
  ::close(b);

  httplib::Client http("127.0.0.1", port);
  // The slots come free only when the listener notices the two closes, so early attempts may still
  // be refused.
  ASSERT_TRUE(support::Eventually([&] {
    auto res = http.Get("/metrics");
    return res && res->status == 200;
  }));
  // No health sources: only the loop-less liveness answer.
  auto res = http.Get("/livez");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Readiness has nothing to report on without sources, so its path is answered as unknown.
  EXPECT_EQ(http.Get("/readyz")->status, 404);
}

// /livez follows the event loop: a task that holds the loop longer than loopStallAfter turns it
// to 503, and it is 200 again once the loop turns. The listener answers all along.
TEST(MetricsServer, LivezIs503WhileTheLoopIsStalled) {
  support::LogCapture logs;
  metrics::Registry reg;
  // Declared before the listener and therefore destroyed after it: the health callback holds a
  // reference to this loop and must not outlive it.
  mqtt::Loop loop;
  debug::HealthSources health;
  health.config.LoopStallAfter = 2500ms;
  health.loopRound = [&loop] { return loop.LastRound(); };
  const int port = support::FreePort();
  auto srv = debug::StartMetrics("127.0.0.1", std::to_string(port), reg, health);
  ASSERT_TRUE(srv->Wait(5s));
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(2s);

  auto livez = [&] {
    auto res = http.Get("/livez");
    EXPECT_TRUE(res);
    // The lambda returns a value, so it cannot use a fatal check. A missing answer is recorded as
    // a failure and yields code 0, which matches neither 200 nor 503.
    if (!res) return std::pair<int, std::string>{0, ""};
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return std::pair<int, std::string>{res->status, res->body};
  };
  auto [code, body] = livez();
  EXPECT_EQ(code, 200) << body;
  // Only the start of the body is compared, because the number of seconds that follows changes
  // from call to call.
  EXPECT_TRUE(
      body.starts_with(R"({"status":"alive","checks":{"loop":{"ok":true,"lastRoundSeconds":)"))
      << body;

  std::promise<void> release;
  // A shared future can be copied into the task; capturing a plain future would make the lambda
  // move-only.
  std::shared_future<void> released = release.get_future().share();
  // The task occupies the loop until the promise is fulfilled, so no further round can complete in
  // the meantime.
  loop.Post([released] { released.wait(); });
  // The answer cannot change before the last round is 2.5 s old, hence the longer limit of 10 s.
  ASSERT_TRUE(support::Eventually([&] { return livez().first == 503; }, 10s));
  std::tie(code, body) = livez();
  EXPECT_TRUE(body.starts_with(R"({"status":"stalled","checks":{"loop":{"ok":false,)")) << body;
  EXPECT_TRUE(body.ends_with(R"("stallAfterSeconds":2.5}}})")) << body;

  // This has to come before loop.Stop below, since the loop is still inside the waiting task.
  release.set_value();
  ASSERT_TRUE(support::Eventually([&] { return livez().first == 200; }, 10s));
  // The listener stops first, so that no probe asks a loop that has already been stopped.
  srv->Stop();
  loop.Stop();
}

// The baseline of the tests below: every part is up and no spool is set. Each test changes only
// what it is about.
driver::Status AllUp() {
  driver::Status s;
  s.identity = {"svc42", "p1", "ravo", "Ravo"};
  s.version = "v4.0.3";
  // The times are milliseconds since the Unix epoch: 1700000000000 is 2023-11-14T22:13:20Z. The
  // link and the bus follow one second apart, so a time printed under the wrong check would show.
  s.config = {true, 1700000000000};
  s.link = {true, 1700000001000};
  s.busKind = "mqtt";
  s.bus = {true, 1700000002000};
  s.gateways.push_back({.broker = "10.0.0.7:1883", .sn = "GW01", .connected = true});
  s.gateways.push_back({.broker = "10.0.0.7:1883", .sn = "GW02", .connected = true});
  return s;
}

TEST(Readyz, NamesEveryCheckWithItsStateAndSince) {
  const std::string since0 = "2023-11-14T22:13:20Z";
  const std::string since1 = "2023-11-14T22:13:21Z";
  const std::string since2 = "2023-11-14T22:13:22Z";
  // One row of the table: `change` turns the healthy baseline into the case, `ready` is the
  // expected verdict and `body` the complete expected JSON.
  struct Case {
    std::string name;
    std::function<void(driver::Status&)> change;
    bool ready;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"all up", [](driver::Status&) {}, true,
       R"({"status":"ready","checks":{"config":{"ok":true,"since":")" + since0 +
           R"("},"link":{"ok":true,"since":")" + since1 + R"("},"bus":{"ok":true,"since":")" +
           since2 + R"(","kind":"mqtt","connected":true},"gateways":{"ok":true,"down":[]}}})"},
      {"no configuration yet",
       [](driver::Status& s) {
         // The time stays set here, yet the expected body has no "since" for a configuration that
         // is not ok.
         s.config = {false, 1700000000000};
         // With no gateways at all their check still passes, with an empty "down" list; the
         // configuration alone makes this case not ready.
         s.gateways.clear();
       },
       false,
       R"({"status":"not ready","checks":{"config":{"ok":false},"link":{"ok":true,"since":")" +
           since1 + R"("},"bus":{"ok":true,"since":")" + since2 +
           R"(","kind":"mqtt","connected":true},"gateways":{"ok":true,"down":[]}}})"},
      {"a gateway broker down", [](driver::Status& s) { s.gateways[1].connected = false; }, false,
       R"({"status":"not ready","checks":{"config":{"ok":true,"since":")" + since0 +
           R"("},"link":{"ok":true,"since":")" + since1 + R"("},"bus":{"ok":true,"since":")" +
           since2 +
           R"(","kind":"mqtt","connected":true},"gateways":{"ok":false,"down":["10.0.0.7:1883/GW02"]}}})"},
      {"bus down", [](driver::Status& s) { s.bus.ok = false; }, false,
       R"({"status":"not ready","checks":{"config":{"ok":true,"since":")" + since0 +
           R"("},"link":{"ok":true,"since":")" + since1 + R"("},"bus":{"ok":false,"since":")" +
           since2 + R"(","kind":"mqtt","connected":false},"gateways":{"ok":true,"down":[]}}})"},
      {"bus down, the spool accepts",
       [](driver::Status& s) {
         // Here "ok" and "connected" part ways: the bus is disconnected, but a spool that accepts
         // messages keeps its check, and so the whole driver, ready.
         s.bus.ok = false;
         s.spool = driver::SpoolFigures{.accepts = true};
       },
       true,
       R"({"status":"ready","checks":{"config":{"ok":true,"since":")" + since0 +
           R"("},"link":{"ok":true,"since":")" + since1 + R"("},"bus":{"ok":true,"since":")" +
           since2 +
           R"(","kind":"mqtt","connected":false,"spoolAccepts":true},"gateways":{"ok":true,"down":[]}}})"},
      {"bus down, the spool full and refusing",
       [](driver::Status& s) {
         s.bus.ok = false;
         // A spool that refuses does not help: the bus check fails as it does without one, and
         // "spoolAccepts":false is added. Without a spool that key is left out.
         s.spool = driver::SpoolFigures{.accepts = false};
       },
       false,
       R"({"status":"not ready","checks":{"config":{"ok":true,"since":")" + since0 +
           R"("},"link":{"ok":true,"since":")" + since1 + R"("},"bus":{"ok":false,"since":")" +
           since2 +
           R"(","kind":"mqtt","connected":false,"spoolAccepts":false},"gateways":{"ok":true,"down":[]}}})"},
      {"link down", [](driver::Status& s) { s.link.ok = false; }, false,
       R"({"status":"not ready","checks":{"config":{"ok":true,"since":")" + since0 +
           R"("},"link":{"ok":false,"since":")" + since1 + R"("},"bus":{"ok":true,"since":")" +
           since2 + R"(","kind":"mqtt","connected":true},"gateways":{"ok":true,"down":[]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each row, so one case's change cannot leak into the next.
    driver::Status s = AllUp();
    c.change(s);
    EXPECT_EQ(s.Ready(), c.ready);
    const std::string body = debug::ReadyzBody(s);
    // The exact comparison also fixes the order of the keys; the parse after it catches an
    // expected text that is itself not valid JSON.
    EXPECT_EQ(body, c.body);
    EXPECT_TRUE(json::Parse(body).has_value()) << body;
  }
}

TEST(StatusPage, EscapesWhatComesFromOutsideAndListsTroubleFirst) {
  driver::Status s = AllUp();
  s.identity.DriverName = "Ravo & <co>";
  // Listed in the reverse of the expected order, so a page that kept the input order would fail.
  // The last gateway sets neither `connected` nor a report age.
  s.gateways = {
      {.broker = "10.0.0.7:1883", .sn = "A-ok", .connected = true, .reports = 5, .points = 9},
      {.broker = "10.0.0.7:1883",
       .sn = "B-stale",
       .connected = true,
       .stale = true,
       .lastReportAge = 400.2},
      {.broker = "10.0.0.9:1883",
       .sn = "C<script>alert(\"x\")</script>",
       .dropped = {{"too_large", 0}, {"not_json", 3}, {"no_device", 1}}},
  };
  const std::string page = debug::StatusPage(s, 1700000100000);
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  EXPECT_NE(page.find("C&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("ravo (Ravo &amp; &lt;co&gt;)"), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"10\">"), std::string::npos);
  // Disconnected, then stale, then the rest.
  const size_t c = page.find("C&lt;script"), b = page.find("B-stale"), a = page.find("A-ok");
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  // Reasons with a count of zero are left out: too_large 0 does not appear between the tags.
  EXPECT_NE(page.find("<td>not_json 3, no_device 1</td>"), std::string::npos);
  // 400.2 seconds is 6 minutes and 40 seconds; the fraction is dropped.
  EXPECT_NE(page.find("<td>6m40s ago</td>"), std::string::npos) << page;
  // The stale gateway still counts as connected, which gives 2 of 3.
  EXPECT_NE(page.find("<h2>Gateways: 2 of 3 connected</h2>"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos);  // nothing from elsewhere
  EXPECT_EQ(page.find("https://"), std::string::npos);
}

}  // namespace
