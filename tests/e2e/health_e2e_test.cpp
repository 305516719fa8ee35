// ravo-driver as a process, watched as an operator watches it: the health endpoints through the
// states a driver goes through (no configuration, a gateway broker down, all up, the bus down,
// the link down), its readiness notification to systemd, and the status page in a real browser.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mqtt/async_client.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fake_driver_manager.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using support::Eventually;

// An unset variable reads as the empty string, because a std::string must not be built from a null
// pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A file that cannot be opened reads as empty, so the failure messages that call this still print.
// Binary mode keeps the bytes as they are, which the PNG check at the end depends on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in for systemd's notification socket, handed to the driver as NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Binding happens here, so the object has to exist before StartDriver hands its path to the
  // driver. The result is kept for Ok(), since gtest's ASSERT macros cannot be used in a
  // constructor.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() { close(fd_); }
  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }
  // The next message within `within`, or empty.
  std::string Next(std::chrono::milliseconds within) {
    // A timeout and a poll error both come back as empty. Each datagram is one message, so one
    // recv never joins two notifications.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(within.count())) <= 0) return {};
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// Each test gets its own driver manager, two brokers, directory and driver process. SetUp prepares
// only the surroundings; a test calls StartDriver, then StartConfig, and reads the result over
// HTTP. The driver is destroyed before the brokers and the driver manager, as members go in
// reverse order of declaration.
class HealthProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip ends SetUp but TearDown still runs, which is why TearDown checks for an empty dir.
    if (!bus.Ok()) GTEST_SKIP() << bus.Why();
    if (!gateways.Ok()) GTEST_SKIP() << gateways.Why();
    binary = Env("RAVO_BUILD_DIR") + "/ravo-driver";
    ASSERT_TRUE(support::Executable(binary)) << binary;
    dir = support::MakeTempDir("ravo-health");
    ASSERT_FALSE(dir.empty());
    metricsPort = support::FreePort();
  }

  void TearDown() override {
    proc.Stop(SIGKILL, 1s);
    // The output file lies inside dir, so it is read before the directory is removed.
    if (HasFailure()) std::cerr << "driver output:\n" << ReadFile(dir + "/output");
    if (!dir.empty()) support::RemoveAll(dir);
  }

  // extraSettings is appended after the metrics line, so it has to be whole top-level YAML lines,
  // such as "gateway: {staleAfter: 3s}\n".
  void StartDriver(const std::string& extraSettings, std::vector<std::string> env = {}) {
    std::filesystem::create_directories(dir + "/etc");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the driver starts.
    std::ofstream(dir + "/etc/config.yaml") << fmt::format(
        "serviceId: s1\nproject: p1\ndriver: {{id: ravo, name: Ravo}}\n"
        "driverGrpc: {{host: 127.0.0.1, port: {}, waitTime: 1s}}\n"
        "log: {{level: 4, format: json, output: stdout}}\n"
        "mq: {{type: mqtt, mqtt: {{host: 127.0.0.1, port: {}, username: admin, password: x}}}}\n"
        "metrics: {{enable: true, port: {}}}\n{}",
        dm.Port(), bus.Port(), metricsPort, extraSettings);
    proc = support::Process::Start({.argv = {binary, "--config", dir + "/etc/"},
                                    .env = std::move(env),
                                    .output = dir + "/output",
                                    .cwd = dir});
    ASSERT_GT(proc.Pid(), 0);
    // A driver opens seven streams to the driver manager. Waiting for all of them means that
    // StartStream is there when StartConfig sends on it.
    ASSERT_TRUE(dm.WaitOpen(7, 30s)) << ReadFile(dir + "/output");
  }

  // The request id s1 ties the awaited result to this request. A missing result becomes a text
  // that no expected JSON equals, so the caller's comparison fails and shows it.
  std::string StartConfig(const std::string& config) {
    driver::StartRequest rq;
    rq.set_request("s1");
    rq.set_config(config);
    EXPECT_TRUE(dm.Send("StartStream", rq));
    return dm.AwaitResult("s1", 30s).value_or("<no result>");
  }

  // The answer to GET `path`: status and body, with every "since" time replaced by T.
  std::pair<int, std::string> Get(const std::string& path) {
    // A request that fails gives status 0, which no HTTP answer has, so polling callers go on
    // trying while the port is not yet answering.
    httplib::Client http("127.0.0.1", metricsPort);
    http.set_read_timeout(5s);
    auto res = http.Get(path);
    if (!res) return {0, httplib::to_string(res.error())};
    // Only whole-second UTC times match. A time in another format stays in the body and makes the
    // exact comparisons fail.
    static const std::regex since(R"("since":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
    return {res->status, std::regex_replace(res->body, since, R"("since":"T")")};
  }

  // Waits until /readyz answers `body` (with the times as T); false with the last answer shown.
  bool ReadyzBecomes(int status, const std::string& body, std::chrono::milliseconds within) {
    // Declared outside the lambda so that the last answer is still there to report after the wait
    // runs out.
    std::pair<int, std::string> last;
    if (Eventually(
            [&] {
              last = Get("/readyz");
              return last.first == status && last.second == body;
            },
            within)) {
      return true;
    }
    ADD_FAILURE() << "last /readyz answer: " << last.first << " " << last.second;
    return false;
  }

  fakes::FakeDriverManager dm;
  support::Mosquitto bus;
  support::Mosquitto gateways;
  std::string binary, dir;
  int metricsPort = 0;
  support::Process proc;
};

TEST_F(HealthProcess, ReadyzWalksThroughTheDriversStates) {
  gateways.Stop();  // the start configuration names it before it is up
  const std::string notifyPath = dir + "/notify";
  NotifySocket systemd(notifyPath);
  ASSERT_TRUE(systemd.Ok());
  StartDriver("", {"NOTIFY_SOCKET=" + notifyPath});
  // The socket was bound before the start, so a message sent while StartDriver was still waiting
  // is queued, not lost.
  EXPECT_EQ(systemd.Next(10s), "READY=1");  // linked

  EXPECT_EQ(Get("/livez").first, 200);
  // The expected bodies are joined from these pieces and compared as whole strings, so the order
  // of the keys counts: config, link, bus, gateways.
  const std::string linkUp = R"("link":{"ok":true,"since":"T"})";
  const std::string busUp = R"("bus":{"ok":true,"since":"T","kind":"mqtt","connected":true})";
  {
    SCOPED_TRACE("no configuration");
    EXPECT_TRUE(ReadyzBecomes(503,
                              R"({"status":"not ready","checks":{"config":{"ok":false},)" + linkUp +
                                  "," + busUp + R"(,"gateways":{"ok":true,"down":[]}}})",
                              10s));
  }
  const std::string config = fmt::format(
      R"({{"id":"inst","device":{{"settings":{{"ip":"127.0.0.1","port":{}}}}},
      "tables":[{{"id":"t1","device":{{"tags":[{{"id":"a","varId":1}}]}},
      "devices":[{{"id":"d7","device":{{"settings":{{"gatewaySn":"GW01","uid":"7"}}}}}}]}}]}})",
      gateways.Port());
  // The start is answered with 200 although the gateway broker is down; only readiness shows the
  // missing broker.
  EXPECT_EQ(StartConfig(config), R"({"code":200,"error":"","result":null})");
  const std::string configured = R"({"config":{"ok":true,"since":"T"},)";
  {
    SCOPED_TRACE("gateway broker down");
    EXPECT_TRUE(ReadyzBecomes(
        503,
        R"({"status":"not ready","checks":)" + configured + linkUp + "," + busUp +
            fmt::format(R"(,"gateways":{{"ok":false,"down":["127.0.0.1:{}/GW01"]}}}}}})",
                        gateways.Port()),
        10s));
  }
  // Used after each recovery too, so a recovered driver has to answer exactly as it did the first
  // time, times aside.
  const std::string allUp = R"({"status":"ready","checks":)" + configured + linkUp + "," + busUp +
                            R"(,"gateways":{"ok":true,"down":[]}}})";
  ASSERT_TRUE(gateways.Start());
  {
    SCOPED_TRACE("all up");
    EXPECT_TRUE(ReadyzBecomes(200, allUp, 30s));
  }
  bus.Stop();
  {
    SCOPED_TRACE("bus down");
    EXPECT_TRUE(
        ReadyzBecomes(503,
                      R"({"status":"not ready","checks":)" + configured + linkUp +
                          R"(,"bus":{"ok":false,"since":"T","kind":"mqtt","connected":false})"
                          R"(,"gateways":{"ok":true,"down":[]}}})",
                      10s));
  }
  ASSERT_TRUE(bus.Start());
  EXPECT_TRUE(ReadyzBecomes(200, allUp, 60s));

  // The refusal comes before the stream is ended. The other way round the driver could link again
  // at once, and the down state might never be seen.
  dm.RefuseStream("RunStream", grpc::Status(grpc::StatusCode::UNAVAILABLE, "closed for a test"));
  ASSERT_TRUE(dm.EndStream("RunStream"));
  {
    SCOPED_TRACE("link down");
    EXPECT_TRUE(ReadyzBecomes(503,
                              R"({"status":"not ready","checks":)" + configured +
                                  R"("link":{"ok":false,"since":"T"},)" + busUp +
                                  R"(,"gateways":{"ok":true,"down":[]}}})",
                              10s));
  }
  dm.RefuseStream("RunStream", std::nullopt);
  EXPECT_TRUE(ReadyzBecomes(200, allUp, 30s));
  // Nothing has read the socket since the first message, so a second READY=1 sent during any of
  // the outages or recoveries would be queued and returned here.
  EXPECT_EQ(systemd.Next(500ms), "");  // READY=1 was said once
  EXPECT_EQ(Get("/livez").first, 200);
  EXPECT_TRUE(proc.Running());
}

// An MQTT client that publishes gateway reports.
class Gateway {
 public:
  // The client id is fixed, and an MQTT broker drops the older of two sessions with the same id,
  // so only one Gateway can be connected to a broker at a time.
  explicit Gateway(const support::Mosquitto& broker) : client_(broker.URI(), "health-e2e-gw") {
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
  }
  ~Gateway() {
    // An exception leaving a destructor would end the test process, so a failed disconnect is
    // ignored.
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  void Publish(const std::string& sn, const std::string& payload) {
    // Sent with QoS 0 and not retained: the wait covers the sending only, and a report published
    // before the driver has subscribed is lost.
    client_.publish("/sys/" + sn + "/up", payload.data(), payload.size(), 0, false)->wait();
  }

 private:
  mqtt::async_client client_;
};

// The value travels as a JSON string: Report(3, 1) gives devId 3 with varId 1 and varValue "1".
// varId 1 is tag a in the configurations here.
std::string Report(int dev, int value) {
  return fmt::format(
      R"({{"cmdId":103,"devList":[{{"devId":{},"varList":[{{"varId":1,"varValue":"{}"}}]}}]}})",
      dev, value);
}

// The text of every cell of the table with id `id` in a serialized DOM, row by row.
std::vector<std::vector<std::string>> TableRows(const std::string& dom, const std::string& id) {
  // Stays empty if there is no such table. The header is row 0, since th cells count like td
  // cells.
  std::vector<std::vector<std::string>> rows;
  const size_t start = dom.find("<table id=\"" + id + "\"");
  if (start == std::string::npos) return rows;
  const size_t end = dom.find("</table>", start);
  const std::string table = dom.substr(start, end - start);
  static const std::regex row(R"(<tr[^>]*>([\s\S]*?)</tr>)");
  // This would also match a thead tag, so it is applied only to the inside of a row. [\s\S] is
  // used because a dot does not match line breaks.
  static const std::regex cell(R"(<t[dh][^>]*>([\s\S]*?)</t[dh]>)");
  for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator();
       ++r) {
    // A named copy, because the cell iterator keeps pointing into the string it searches.
    const std::string inner = (*r)[1];
    std::vector<std::string> cells;
    for (auto c = std::sregex_iterator(inner.begin(), inner.end(), cell);
         c != std::sregex_iterator(); ++c) {
      cells.push_back((*c)[1]);
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

TEST_F(HealthProcess, StatusPageInABrowser) {
  const std::string chromium = support::FindProgram({"chromium", "chromium-browser"});
  // A missing browser fails the test, whereas missing brokers skip it.
  if (chromium.empty()) {
    GTEST_FAIL() << "chromium not found: scripts/setup-deps.sh installs it (Debian package "
                    "chromium)";
  }
  StartDriver("gateway: {staleAfter: 3s}\n");
  // Device d9 carries this port in its own settings, which takes the place of the instance's port.
  const int downPort = support::FreePort();  // a gateway broker that is not there
  const std::string evil = "GW<script>alert(1)</script>";
  const std::string config = fmt::format(
      R"({{"id":"inst","device":{{"settings":{{"ip":"127.0.0.1","port":{}}}}},
      "tables":[{{"id":"t1","device":{{"tags":[{{"id":"a","varId":1}}]}},"devices":[
        {{"id":"d1","device":{{"settings":{{"gatewaySn":"GW01","uid":"1"}}}}}},
        {{"id":"d2","device":{{"settings":{{"gatewaySn":"{}","uid":"2"}}}}}},
        {{"id":"d3","device":{{"settings":{{"gatewaySn":"GW03","uid":"3"}}}}}},
        {{"id":"d9","device":{{"settings":{{"gatewaySn":"GW09","uid":"9","port":{}}}}}}}]}}]}})",
      gateways.Port(), evil, downPort);
  EXPECT_EQ(StartConfig(config), R"({"code":200,"error":"","result":null})");

  // A small load: GW01 and the oddly named gateway report every 50 ms, GW03 once and then no
  // more (stale after 3 s); a few reports that give no points.
  Gateway gw(gateways);
  // Publishing repeats because the driver subscribes in its own time. The first search wants GW03
  // connected, the second rules out that its last report is still "never".
  ASSERT_TRUE(Eventually(
      [&] {
        gw.Publish("GW03", Report(3, 1));
        std::this_thread::sleep_for(200ms);
        const std::string page = Get("/status").second;
        return page.find("<td>GW03</td><td>yes</td><td>") != std::string::npos &&
               page.find("<td>GW03</td><td>yes</td><td>never") == std::string::npos;
      },
      30s))
      << Get("/status").second;
  // Runs until the test ends, so that no reporting gateway goes stale while the browser works.
  std::jthread load([&](std::stop_token stop) {
    // The thread is declared after gw, so it is stopped and joined before the client it publishes
    // with is destroyed.
    for (int i = 0; !stop.stop_requested(); ++i) {
      gw.Publish("GW01", Report(1, i));
      // Every tenth payload is not JSON: of the first 50, those with i = 0, 10, 20, 30 and 40,
      // which leaves 45 that can give a point. The lower bounds of 50 reports and 40 points
      // checked below fit this.
      gw.Publish(evil, i % 10 == 0 ? std::string("not json") : Report(2, i));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Longer than the 3 s of staleAfter, so GW03 goes stale, and time for up to 100 rounds of the
  // load.
  std::this_thread::sleep_for(5s);

  const std::string profile = dir + "/chromium";
  const std::string url = fmt::format("http://127.0.0.1:{}/status", metricsPort);
  auto browse = [&](const std::string& what) {
    // Each run starts with an empty profile, so nothing carries over from the DOM dump to the
    // screenshot.
    std::filesystem::remove_all(profile);
    // The browser's stderr goes to a log file, so the output holds the serialized page without its
    // messages. exec puts the browser in the shell's place, leaving one process to wait for.
    return support::Run(
        {.argv = {"/bin/sh", "-c",
                  fmt::format("exec {} --headless --no-sandbox --disable-gpu --disable-quic "
                              "--no-first-run --disable-background-networking "
                              "--disable-component-update --disable-sync --user-data-dir={} {} "
                              "{} 2>{}/chromium.log",
                              chromium, profile, what, url, dir)},
         .env = {"HOME=" + dir}},
        90s);
  };
  auto dom = browse("--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.output << ReadFile(dir + "/chromium.log");
  const auto rows = TableRows(dom.output, "gateways");
  // The header and four gateways. Fatal, because the checks below index into the rows.
  ASSERT_EQ(rows.size(), 5u) << dom.output;
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"Broker", "Serial number", "Connected", "Last report",
                                      "Reports", "Points", "Dropped", "Stale"}));
  const std::string broker = fmt::format("127.0.0.1:{}", gateways.Port());
  // The disconnected gateway first (stale too: silent since its session was made), then the
  // stale one, then the rest by serial number.
  EXPECT_EQ(rows[1], (std::vector<std::string>{fmt::format("127.0.0.1:{}", downPort), "GW09", "no",
                                               "never", "0", "0", "0", "yes"}));
  ASSERT_EQ(rows[2].size(), 8u);
  EXPECT_EQ(rows[2][1], "GW03");
  EXPECT_EQ(rows[2][7], "yes");
  EXPECT_EQ(rows[3][1], "GW01");
  // Shown as text: the DOM holds the characters, serialized escaped, and no script element.
  EXPECT_EQ(rows[4][0], broker);
  EXPECT_EQ(rows[4][1], "GW&lt;script&gt;alert(1)&lt;/script&gt;");
  EXPECT_EQ(rows[4][2], "yes");
  EXPECT_GE(std::stoi(rows[4][4]), 50);
  EXPECT_GE(std::stoi(rows[4][5]), 40);
  EXPECT_TRUE(rows[4][6].starts_with("not_json ")) << rows[4][6];
  // The whole page is searched, so this holds only while the status page has no script of its own.
  EXPECT_EQ(dom.output.find("<script"), std::string::npos);
  EXPECT_NE(dom.output.find("Ravo"), std::string::npos);
  EXPECT_NE(dom.output.find("v4.0.3"), std::string::npos);

  // The picture of the page, for the README (RAVO_STATUS_SCREENSHOT names where it goes).
  std::string shot = Env("RAVO_STATUS_SCREENSHOT");
  // The default lies in dir and goes with it in TearDown; a path from the environment is kept.
  if (shot.empty()) shot = dir + "/status.png";
  auto pic = browse(fmt::format("--screenshot={} --window-size=1200,800", shot));
  ASSERT_EQ(pic.status, 0) << pic.output << ReadFile(dir + "/chromium.log");
  // The eight bytes that open every PNG file, so an empty or missing picture fails too.
  EXPECT_TRUE(ReadFile(shot).starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
