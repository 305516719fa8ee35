// ravo-driver as a process: settings file, bus broker, gateway broker and driver manager all real.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fake_driver_manager.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/prometheus.h"
#include "support/silent_server.h"
#include "utils/json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using support::Eventually;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// An MQTT client that records every message of the topics it listens to.
class Listener {
 public:
  explicit Listener(const support::Mosquitto& broker) : client_(broker.URI(), NextId()) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      got_.emplace_back(m->get_topic(), m->get_payload_str());
    });
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
  }
  ~Listener() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  void Listen(const std::string& filter) { client_.subscribe(filter, 1)->wait(); }
  void Publish(const std::string& topic, const std::string& payload) {
    client_.publish(topic, payload.data(), payload.size(), 0, false)->wait();
  }
  std::vector<std::pair<std::string, std::string>> On(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : got_) {
      if (m.first == topic) out.push_back(m);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> All() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  static std::string NextId() {
    static std::atomic<int> n{0};
    return "e2e-listener-" + std::to_string(n++);
  }
  mqtt::async_client client_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class DriverProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.Ok()) GTEST_SKIP() << bus.Why();
    if (!gateways.Ok()) GTEST_SKIP() << gateways.Why();
    binary = Env("RAVO_BUILD_DIR") + "/ravo-driver";
    ASSERT_TRUE(support::Executable(binary)) << binary;
    dir = support::MakeTempDir("ravo-e2e");
    ASSERT_FALSE(dir.empty());
    std::filesystem::create_directories(dir + "/etc");
    std::ofstream(dir + "/etc/config.yaml") << fmt::format(
        "serviceId: s1\nproject: p1\ndriver: {{id: ravo, name: ravo}}\n"
        "driverGrpc: {{host: 127.0.0.1, port: {}, waitTime: 1s}}\n"
        "log: {{level: 4, format: json, output: stdout}}\n"
        "mq: {{type: mqtt, mqtt: {{host: 127.0.0.1, port: {}, username: admin, password: x}}}}\n",
        dm.Port(), bus.Port());
    busListener = std::make_unique<Listener>(bus);
    busListener->Listen("#");
    gateway = std::make_unique<Listener>(gateways);
    gateway->Listen("/+/down");
    proc = support::Process::Start({.argv = {binary, "--config", dir + "/etc/"},
                                    .env = env,
                                    .output = dir + "/output",
                                    .cwd = dir});
    ASSERT_GT(proc.Pid(), 0);
    ASSERT_TRUE(dm.WaitOpen(7, 30s)) << Output();
  }

  void TearDown() override {
    proc.Stop(SIGKILL, 1s);
    if (HasFailure()) std::cerr << "driver output:\n" << Output();
    if (!dir.empty()) support::RemoveAll(dir);
  }

  std::string Output() const {
    std::ifstream in(dir + "/output");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string Config(std::string_view extraDevices = "") const {
    return fmt::format(
        R"({{"id":"inst","device":{{"settings":{{"ip":"127.0.0.1","port":{},"password":"gw-pass"}}}},
        "tables":[{{"id":"t1","device":{{"tags":[
          {{"id":"a","varId":1}},{{"id":"b","varId":2}},{{"id":"c","varId":3}},
          {{"id":"d","varId":4}},{{"id":"e","varId":5}},{{"id":"f","varId":6}}]}},
        "devices":[{{"id":"d7","device":{{"settings":{{"gatewaySn":"GW01","uid":"7"}}}}}},
                   {{"id":"d007","device":{{"settings":{{"gatewaySn":"GW01","uid":"007"}}}}}},
                   {{"id":"d8","device":{{"settings":{{"gatewaySn":"GW01","uid":"8"}}}}}}{}]}}]}})",
        gateways.Port(), extraDevices);
  }

  std::string Start(const std::string& id, const std::string& config) {
    driver::StartRequest rq;
    rq.set_request(id);
    rq.set_config(config);
    EXPECT_TRUE(dm.Send("StartStream", rq));
    return dm.AwaitResult(id, 30s).value_or("<no result>");
  }

  std::string RunCommand(const std::string& id, const std::string& device,
                         const std::string& command) {
    driver::RunRequest rq;
    rq.set_request(id);
    rq.set_tableid("t1");
    rq.set_id(device);
    rq.set_serialno("sn-" + id);
    rq.set_command(command);
    EXPECT_TRUE(dm.Send("RunStream", rq));
    return dm.AwaitResult(id, 60s).value_or("<no result>");
  }

  // Publishes the report until the first data message of the device reaches the bus (the
  // gateway subscription is made in the background after the start).
  bool ReportUntilData(const std::string& report, const std::string& device) {
    return Eventually(
        [&] {
          gateway->Publish("/sys/GW01/up", report);
          std::this_thread::sleep_for(100ms);
          return !busListener->On("data/p1/t1/" + device).empty();
        },
        30s);
  }

  std::vector<std::string> env;  // settings for the driver's environment, set before SetUp
  fakes::FakeDriverManager dm;
  support::Mosquitto bus;
  support::Mosquitto gateways;
  std::string binary, dir;
  std::unique_ptr<Listener> busListener, gateway;
  support::Process proc;
};

const char* kReport =
    R"({"cmdId":103,"gwSn":"GW01","devList":[{"devId":7,"varList":[
    {"varId":1,"varValue":"0x1A"},{"varId":2,"varValue":"010"},{"varId":3,"varValue":"08"},
    {"varId":4,"varValue":"1e3"},{"varId":5,"varValue":"1.5e3"},{"varId":6,"varValue":"1_000"}]}]})";

TEST_F(DriverProcess, ReportBecomesDataAndDriverLogMessages) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(ReportUntilData(kReport, "d7")) << Output();

  auto data = busListener->On("data/p1/t1/d7");
  const std::regex time(R"("time":\d{13},)");
  EXPECT_EQ(std::regex_replace(data[0].second, time, R"("time":T,)"),
            R"({"id":"d7","cid":"","source":"device","fields":{"a":26,"b":8,"e":1500,"f":1000},)"
            R"("time":T,"fieldTypes":null})");
  ASSERT_TRUE(Eventually([&] { return !busListener->On("logs/p1/info/t1/d7").empty(); }, 5s));
  auto log = busListener->On("logs/p1/info/t1/d7")[0].second;
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(
          R"(\{"message":"向驱动管理发送数据成功:\{.*ID:d7 .*\}","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})")))
      << log;

  // uid 007 is not the decimal text of devId 7; devId 8 was not reported.
  for (const auto& [topic, payload] : busListener->All()) {
    EXPECT_EQ(topic.find("d007"), std::string::npos) << topic;
    EXPECT_EQ(topic.find("/d8"), std::string::npos) << topic;
  }
  const std::string out = Output();
  EXPECT_EQ(out.substr(0, 7), "v4.0.3\n");
  EXPECT_GE(Count(out, R"(值非数字:08)"), 1u);
  EXPECT_GE(Count(out, R"(值非数字:1e3)"), 1u);
  EXPECT_EQ(Count(out, "gw-pass"), 0u);  // the configuration line masks the password
}

TEST_F(DriverProcess, CommandsBecomeWriteRequests) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");

  EXPECT_EQ(RunCommand("r1", "d7", R"({"ops":[{"id":3,"param":"v"}],"params":{"v":1.5}})"),
            R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(Eventually([&] { return !gateway->On("/GW01/down").empty(); }, 10s));
  const std::regex ts(R"("ts":"\d+")");
  EXPECT_EQ(std::regex_replace(gateway->On("/GW01/down")[0].second, ts, R"("ts":"T")"),
            R"({"cmdId":87,"devId":7,"varId":3,"writeValue":"1.500000","ts":"T"})");

  // A value that cannot be written as text fails before any connection is made.
  const size_t connects = Count(gateways.Log(), "New client connected");
  EXPECT_EQ(RunCommand("r2", "d7", R"({"ops":[{"id":3,"param":"v"}],"params":{"v":[1]}})"),
            R"({"code":400,"error":"发送指令失败:op值转string失败","result":null})");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(gateways.Log(), "New client connected"), connects);

  driver::BatchRunRequest batch;
  batch.set_request("b1");
  batch.set_tableid("t1");
  for (const char* id : {"d7", "nobody", "d8"}) batch.add_id(id);
  batch.set_command(R"({"ops":[{"id":4,"value":"on"}]})");
  ASSERT_TRUE(dm.Send("BatchRunStream", batch));
  EXPECT_EQ(dm.AwaitResult("b1", 60s).value_or(""), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(Eventually([&] { return gateway->On("/GW01/down").size() == 3; }, 10s));
  EXPECT_NE(gateway->On("/GW01/down")[2].second.find(R"("devId":8,"varId":4,"writeValue":"on")"),
            std::string::npos);
  EXPECT_EQ(Count(Output(), "发送指令错误,表[t1],设备Id[nobody]:发送指令失败:未找到对应的设备"),
            1u);
}

TEST_F(DriverProcess, SecondStartEndsTheProcessAboutASecondLater) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  auto before = Clock::now();
  driver::StartRequest rq;
  rq.set_request("s2");
  rq.set_config(Config());
  ASSERT_TRUE(dm.Send("StartStream", rq));
  auto status = proc.Wait(30s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0);
  EXPECT_GE(Clock::now() - before, 900ms);
}

TEST_F(DriverProcess, LostGatewayBrokerEndsTheProcessAfterTwoSeconds) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(ReportUntilData(kReport, "d7")) << Output();
  gateway.reset();
  auto before = Clock::now();
  gateways.Stop();
  auto status = proc.Wait(30s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0);
  EXPECT_GE(Clock::now() - before, 1900ms);
  const std::string out = Output();
  EXPECT_EQ(Count(out, "reload..\n"), 1u);
  EXPECT_EQ(Count(out, "消息队列连接错误,"), 1u);
}

// Peak resident set of a process in MiB (VmHWM), 0 when it cannot be read.
double PeakRssMiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A bus broker frozen during a flood (its sockets open, nothing read): the driver stops reading
// its gateway once its publications in flight reach the bound, so its memory stays bounded
// however much the gateway sends; once the broker is thawed the reports flow again.
TEST_F(DriverProcess, FrozenBusKeepsMemoryBoundedAndDataFlowsAgain) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(ReportUntilData(kReport, "d7")) << Output();
  const double before = PeakRssMiB(proc.Pid());

  ASSERT_TRUE(bus.Signal(SIGSTOP));
  // 40,000 reports of about 1 KB as fast as the simulator sends them: some 80 MB of bus
  // publications if the driver kept reading and buffering.
  std::vector<std::string> argv = {Env("RAVO_BUILD_DIR") + "/tools/gateway-sim/gateway-sim",
                                   "--broker",
                                   gateways.URI(),
                                   "--sn",
                                   "GW01",
                                   "--dev",
                                   "7",
                                   "--flood",
                                   "40000",
                                   "--quiet"};
  for (int v = 1; v <= 6; ++v) {
    argv.push_back("--var");
    argv.push_back(fmt::format("{}=walk:20:0.5", v));
  }
  auto sim = support::Process::Start({.argv = argv, .output = dir + "/sim"});
  ASSERT_GT(sim.Pid(), 0);
  ASSERT_TRUE(sim.Wait(120s).has_value());
  std::this_thread::sleep_for(1s);  // whatever the driver still reads arrives meanwhile
  const double frozen = PeakRssMiB(proc.Pid());
  EXPECT_LT(frozen - before, 48.0)
      << "peak RSS " << before << " MiB before, " << frozen << " MiB while the bus was frozen";

  ASSERT_TRUE(bus.Signal(SIGCONT));
  const std::string report8 =
      R"({"cmdId":103,"gwSn":"GW01","devList":[{"devId":8,"varList":[{"varId":1,"varValue":"5"}]}]})";
  EXPECT_TRUE(ReportUntilData(report8, "d8")) << Output();
  EXPECT_EQ(proc.Wait(0ms), std::nullopt);  // still running
}

TEST_F(DriverProcess, TerminateSignalEndsTheProcessAtOnce) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_EQ(kill(proc.Pid(), SIGTERM), 0);
  auto status = proc.Wait(30s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(Count(Output(), "reload..\n"), 1u);
}

// Commands in progress are bounded by driverGrpc.maxCommands (256 by default). Against a gateway
// broker that never answers, commands wait without holding a thread: batches waiting there do
// not hold up a run for a healthy gateway, and once 256 wait the 257th is refused at once.
TEST_F(DriverProcess, CommandsInProgressAreBoundedAndARunForAHealthyGatewayNeverWaitsBehindThem) {
  support::SilentServer silent;
  ASSERT_TRUE(silent.Ok()) << silent.Why();
  EXPECT_EQ(Start("s1", Config(fmt::format(
                            R"(,{{"id":"mute","device":{{"settings":{{"ip":"127.0.0.1","port":{},)"
                            R"("gatewaySn":"MUTE","uid":"1"}}}}}})",
                            silent.Port()))),
            R"({"code":200,"error":"","result":null})");
  const std::string op = R"({"ops":[{"id":1,"value":"1"}]})";
  auto send = [&](const std::string& id, const std::string& device) {
    driver::RunRequest rq;
    rq.set_request(id);
    rq.set_tableid("t1");
    rq.set_id(device);
    rq.set_command(op);
    return dm.Send("RunStream", rq);
  };
  // Answered within a second (a few milliseconds on an idle machine; the bound leaves room for a
  // loaded one and the sanitizers), and what it said.
  auto quick = [&](const std::string& id) {
    const auto sent = Clock::now();
    auto r = dm.AwaitResult(id, 1s);
    return fmt::format(
        "{} after {} ms", r.value_or("<no result>"),
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
  };
  const std::string ok = R"({"code":200,"error":"","result":null})";

  // More batches than the link has command threads, then runs.
  constexpr int kBatches = 8;
  for (int i = 0; i < kBatches; ++i) {
    driver::BatchRunRequest batch;
    batch.set_request(fmt::format("b{}", i));
    batch.set_tableid("t1");
    batch.add_id("mute");
    batch.add_id("d7");
    batch.set_command(op);
    ASSERT_TRUE(dm.Send("BatchRunStream", batch));
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(send(fmt::format("m{}", i), "mute"));
  ASSERT_TRUE(Eventually([&] { return silent.Accepted() >= 150; }, 20s)) << silent.Accepted();
  ASSERT_TRUE(send("healthy", "d7"));
  EXPECT_THAT(quick("healthy"), testing::StartsWith(ok + " after "));

  // The next runs fill the bound; the 257th command and those after it are refused at once.
  for (int i = 200; i < 300; ++i) ASSERT_TRUE(send(fmt::format("m{}", i), "mute"));
  const int first = 256 - kBatches;
  const std::string refused =
      R"({"code":400,"error":"指令被拒绝: 执行中的指令已达上限 driverGrpc.maxCommands=256","result":null})";
  EXPECT_THAT(quick(fmt::format("m{}", first)), testing::StartsWith(refused + " after "));
  for (int i = first + 1; i < 300; ++i) {
    EXPECT_EQ(dm.AwaitResult(fmt::format("m{}", i), 5s).value_or("<no result>"), refused) << i;
  }
  for (const std::string& waiting :
       std::vector<std::string>{"b0", "b7", "m0", fmt::format("m{}", first - 1)}) {
    EXPECT_FALSE(dm.AwaitResult(waiting, 0ms)) << waiting;
  }
  EXPECT_EQ(Count(Output(), "执行指令: 执行中的指令过多"), size_t(300 - first));
  EXPECT_EQ(proc.Wait(0ms), std::nullopt);
}

// --- the shipped alert rules and Grafana dashboard --------------------------------------------

// One PromQL expression of the shipped files and where it comes from.
struct Expression {
  std::string where;  // "panel 'Gateways' A", "alert RavoLinkDown"
  std::string expr;
};

// Grafana's variables as the dashboard uses them, with the values they take against the
// test's Prometheus: every job and instance, windows that hold several of its short scrapes.
std::optional<std::string> GrafanaVariable(std::string_view name) {
  if (name == "job" || name == "instance") return ".+";
  if (name == "__rate_interval") return "5s";
  if (name == "__range") return "1m";
  if (name == "__interval") return "1s";
  return std::nullopt;
}

// `text` with every $name and ${name} replaced; an unknown variable is a problem.
std::string Substitute(std::string_view text, const std::string& where,
                       std::vector<std::string>& problems) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    const bool braced = i + 1 < text.size() && text[i + 1] == '{';
    size_t from = i + (braced ? 2 : 1), to = from;
    while (to < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[to])) || text[to] == '_'))
      ++to;
    const std::string_view name = text.substr(from, to - from);
    if (auto v = GrafanaVariable(name)) {
      out += *v;
    } else {
      problems.push_back(fmt::format("{}: unknown variable ${}", where, name));
      out += text.substr(i, to - i);
    }
    i = braced && to < text.size() && text[to] == '}' ? to + 1 : to;
  }
  return out;
}

// The text at `key` of a JSON object; empty when absent or not text.
std::string_view Text(simdjson::dom::element e, std::string_view key) {
  std::string_view v;
  if (e[key].get_string().get(v)) return {};
  return v;
}

// Whether a panel or target reads from the dashboard's datasource variable, so that an import
// asks for a Prometheus instead of pointing at one that does not exist there.
bool UsesDatasourceVariable(simdjson::dom::element e) {
  simdjson::dom::element ds;
  return !e["datasource"].get(ds) && Text(ds, "uid") == "${datasource}";
}

void CollectPanels(simdjson::dom::array panels, std::vector<Expression>& out,
                   std::vector<std::string>& problems) {
  for (simdjson::dom::element p : panels) {
    const std::string_view type = Text(p, "type"), title = Text(p, "title");
    simdjson::dom::array nested;
    if (type == "row") {
      if (!p["panels"].get_array().get(nested)) CollectPanels(nested, out, problems);
      continue;
    }
    const std::string panel = fmt::format("panel '{}'", title);
    if (!UsesDatasourceVariable(p)) problems.push_back(panel + ": datasource is not ${datasource}");
    simdjson::dom::array targets;
    if (p["targets"].get_array().get(targets) || targets.size() == 0) {
      problems.push_back(panel + ": no queries");
      continue;
    }
    for (simdjson::dom::element t : targets) {
      const std::string where = fmt::format("{} {}", panel, Text(t, "refId"));
      const std::string_view expr = Text(t, "expr");
      if (expr.empty()) {
        problems.push_back(where + ": no expression");
        continue;
      }
      if (!UsesDatasourceVariable(t))
        problems.push_back(where + ": datasource is not ${datasource}");
      out.push_back({where, Substitute(expr, where, problems)});
    }
  }
}

// Every query of the dashboard: each panel's targets and the query variables. A variable's
// label_values(selector, label) is checked as its selector, which must give series too.
std::vector<Expression> DashboardExpressions(const std::string& path,
                                             std::vector<std::string>& problems) {
  std::vector<Expression> out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.load(path).get(doc)) {
    problems.push_back(fmt::format("{}: {}", path, simdjson::error_message(err)));
    return out;
  }
  simdjson::dom::array panels, variables;
  if (doc["panels"].get_array().get(panels))
    problems.push_back("no panels");
  else
    CollectPanels(panels, out, problems);
  if (!doc["templating"]["list"].get_array().get(variables)) {
    for (simdjson::dom::element v : variables) {
      if (Text(v, "type") != "query") continue;
      const std::string where = fmt::format("variable ${}", Text(v, "name"));
      // The query is text, or (newer Grafana) an object holding it.
      std::string_view query = Text(v, "query");
      simdjson::dom::element inner;
      if (query.empty() && !v["query"].get(inner)) query = Text(inner, "query");
      if (query.empty()) {
        problems.push_back(where + ": no query");
        continue;
      }
      const std::string_view fn = "label_values(";
      const size_t comma = query.rfind(',');
      if (query.substr(0, fn.size()) != fn || comma == std::string_view::npos) {
        problems.push_back(fmt::format("{}: not label_values(selector, label): {}", where, query));
        continue;
      }
      out.push_back(
          {where, Substitute(query.substr(fn.size(), comma - fn.size()), where, problems)});
    }
  }
  return out;
}

std::vector<Expression> RuleExpressions(const std::string& path) {
  std::vector<Expression> out;
  for (const auto& group : YAML::LoadFile(path)["groups"]) {
    for (const auto& rule : group["rules"]) {
      const std::string name = rule["alert"] ? "alert " + rule["alert"].as<std::string>()
                                             : "record " + rule["record"].as<std::string>();
      out.push_back({name, rule["expr"].as<std::string>()});
    }
  }
  return out;
}

// Series the dashboard shows that the driver does not export yet: their queries may come back
// empty. Bus stalls and dead letters come with the bus's stall detection and the spool's dead
// letters.
constexpr std::array<std::string_view, 3> kNotExportedYet = {
    "ravo_bus_stalled", "ravo_bus_stalls_total", "ravo_spool_dead_total"};

bool MayBeEmpty(const std::string& expr) {
  return std::any_of(kNotExportedYet.begin(), kNotExportedYet.end(),
                     [&](std::string_view m) { return expr.find(m) != std::string::npos; });
}

// Number of series in a query answer; -1 when it is not a successful answer.
int SeriesIn(const support::Prometheus::Answer& a) {
  if (a.status != 200) return -1;
  auto doc = json::Parse(a.body);
  simdjson::dom::array result;
  if (!doc || (*doc)["data"]["result"].get_array().get(result)) return -1;
  return int(result.size());
}

// The driver with its metrics on a free port and a spool, so that every series the dashboard
// shows exists, and a Prometheus scraping it every half second. Prometheus takes a few seconds
// to make its first scrape: it starts before the driver.
class DriverScrapedByPrometheus : public DriverProcess {
 protected:
  DriverScrapedByPrometheus()
      : metricsPort(support::FreePort()), prom(fmt::format("127.0.0.1:{}", metricsPort), 500ms) {
    env = {fmt::format("METRICS.PORT={}", metricsPort), "MQ.SPOOL.DIR=spool"};
  }
  const int metricsPort;
  support::Prometheus prom;
};

// A real Prometheus scrapes the driver while a gateway reports and commands run; every
// expression of the shipped rules must parse, and every query of the dashboard must give data:
// a renamed metric fails here instead of leaving an empty panel.
TEST_F(DriverScrapedByPrometheus, RulesParseAndEveryDashboardQueryGivesData) {
  const std::string src = Env("RAVO_SOURCE_DIR");
  std::vector<std::string> problems;
  const auto rules = RuleExpressions(src + "/packaging/prometheus/ravo-driver-rules.yml");
  const auto queries = DashboardExpressions(src + "/packaging/grafana/ravo-driver.json", problems);
  EXPECT_THAT(problems, ::testing::IsEmpty());
  ASSERT_FALSE(rules.empty());
  ASSERT_FALSE(queries.empty());

  ASSERT_EQ(prom.Why(), "");
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");

  // The load: 20 reports a second, a report that is not JSON, a command that goes through and
  // one that fails.
  std::vector<std::string> argv = {Env("RAVO_BUILD_DIR") + "/tools/gateway-sim/gateway-sim",
                                   "--broker",
                                   gateways.URI(),
                                   "--sn",
                                   "GW01",
                                   "--dev",
                                   "7",
                                   "--rate",
                                   "20",
                                   "--seconds",
                                   "120",
                                   "--quiet"};
  for (int v = 1; v <= 6; ++v) {
    argv.push_back("--var");
    argv.push_back(fmt::format("{}=walk:20:0.5", v));
  }
  auto sim = support::Process::Start({.argv = argv, .output = dir + "/sim"});
  ASSERT_GT(sim.Pid(), 0);
  gateway->Publish("/sys/GW01/up", "not json");
  EXPECT_EQ(RunCommand("r1", "d7", R"({"ops":[{"id":3,"param":"v"}],"params":{"v":1.5}})"),
            R"({"code":200,"error":"","result":null})");
  EXPECT_NE(RunCommand("r2", "d7", R"({"ops":[{"id":3,"param":"v"}],"params":{"v":[1]}})"),
            R"({"code":200,"error":"","result":null})");

  // A few scrapes of the load, so that every rate window holds several.
  ASSERT_TRUE(Eventually(
      [&] {
        std::this_thread::sleep_for(200ms);
        return prom.Query("count_over_time(up[5s])") >= 4 &&
               prom.Query("sum(rate(ravo_gateway_reports_received_total[5s]))") > 0;
      },
      60s))
      << prom.Log() << Output();

  for (const auto& r : rules) {
    const auto a = prom.Instant(r.expr);
    EXPECT_EQ(a.status, 200) << r.where << ": " << r.expr << "\n" << a.body;
  }
  for (const auto& q : queries) {
    // The last scrapes may still be on their way: a query without data is asked again for a
    // while, unless its series are not exported yet.
    support::Prometheus::Answer a;
    Eventually(
        [&] {
          a = prom.Instant(q.expr);
          if (a.status != 200 || SeriesIn(a) > 0 || MayBeEmpty(q.expr)) return true;
          std::this_thread::sleep_for(200ms);
          return false;
        },
        5s);
    EXPECT_EQ(a.status, 200) << q.where << ": " << q.expr << "\n" << a.body;
    if (a.status == 200 && !MayBeEmpty(q.expr)) {
      EXPECT_GT(SeriesIn(a), 0) << q.where << " gives no data: " << q.expr;
    }
  }
}

}  // namespace
