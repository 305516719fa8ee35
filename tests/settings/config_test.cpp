#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace settings {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Files by path, as the loader builds them ("./etc/config.yaml").
class FakeFileSystem final : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  bool Exists(const std::string& path) const override { return files.contains(path); }
  utils::Result<std::string> Read(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return utils::Fail("no such file");
    return it->second;
  }
};

LoadOutcome Load(const std::vector<std::string>& args, const Env& env, const std::string& yaml) {
  FakeFileSystem fs;
  fs.files["./etc/config.yaml"] = yaml;
  return LoadConfig(args, env, fs);
}

Config MustLoad(const std::vector<std::string>& args, const Env& env, const std::string& yaml) {
  LoadOutcome out = Load(args, env, yaml);
  EXPECT_TRUE(out.Ok()) << out.Stderr << out.Stdout;
  return out.Settings.value_or(Config{});
}

// The failure line: local time, the fixed text and the loader's error.
const char* kStamp = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

TEST(LoadConfig, EmptyFileGivesTheBuiltInDefaults) {
  Config c = MustLoad({}, {}, "");
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.ServiceID, "");
  EXPECT_EQ(c.DriverGrpc.Host, "driver");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(c.DriverGrpc.Timeout, 600s);
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_EQ(c.DriverGrpc.MaxCommands, 256);
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, 60s);
  EXPECT_EQ(c.MQ.MQTT.DNS(), "tcp://mqtt:1883");
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.Password, "");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.MQTT.MaxBuffered, 10000);
  EXPECT_EQ(c.MQ.MaxInFlight, 4000);
  EXPECT_EQ(c.MQ.MaxInFlightBytes, 1 << 20);
  EXPECT_EQ(c.MQ.CloseTimeout, 5s);
  EXPECT_EQ(c.Gateway.MaxPayload, 1 << 20);
  EXPECT_EQ(c.Gateway.StaleAfter, 5min);
  EXPECT_TRUE(c.Metrics.Enable);
  EXPECT_EQ(c.Metrics.Host, "127.0.0.1");
  EXPECT_EQ(c.Metrics.Port, 9471);
  EXPECT_EQ(c.Health.LoopStallAfter, 10s);
  EXPECT_EQ(c.MQ.Rabbit.DNS(), "amqp://admin:@rabbit:5672/");
  EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.MQ.Kafka.AutoCommit.has_value());
  EXPECT_FALSE(c.Pprof.Enable);
  EXPECT_EQ(FormatConfig(c), FormatConfig(DefaultConfig()));
}

TEST(LoadConfig, EveryKeyFromTheFileWithKeysInAnyCase) {
  Config c = MustLoad({}, {}, R"(
SERVICEID: s1
groupid: g1
project: p1
driver: {ID: d1, name: n1}
DriverGrpc:
  host: dm
  port: 1
  health: {requestTime: 1m30s, retry: 0}
  waitTime: 100ms
  timeout: 2s
  limit: 4
log:
  level: 5
  format: text
  output: file
  outputFile: /var/log/x.log
  maxAge: 7
  rotationTime: 1
  rotationSize: 5000000000
  rotationCount: 3
  syslog: {serviceName: a, projectId: b}
mq:
  type: Kafka
  timeout: 1s
  mqtt: {host: h, port: 2, username: u, password: pw, keepAlive: 5, connectTimeout: 6,
         protocolVersion: 5, maxBuffered: 7}
  rabbit: {host: rh, port: 3, username: ru, password: rp, vHost: vh, exchange: ex, queue: q}
  kafka:
    brokers: [k1:1, k2:2]
    version: 2.8.0
    groupId: kg
    clientId: kc
    maxOpenRequests: 1
    balancer: hash
    partition: -2
    autoCommit: false
pprof: {enable: true, host: "::1", port: "6060"}
unknown: {ignored: 1}
)");
  EXPECT_EQ(c.ServiceID, "s1");
  EXPECT_EQ(c.GroupID, "g1");
  EXPECT_EQ(c.Driver.ID, "d1");
  EXPECT_EQ(c.Driver.Name, "n1");
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 90s);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 0);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 100ms);
  EXPECT_EQ(c.Log.RotationSize, 5000000000);
  EXPECT_EQ(c.MQ.MQTT.MaxBuffered, 7);
  EXPECT_EQ(c.MQ.Rabbit.DNS(), "amqp://ru:rp@rh:3/vh");
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"k1:1", "k2:2"}));
  EXPECT_EQ(c.MQ.Kafka.Partition, -2);
  EXPECT_EQ(c.MQ.Kafka.AutoCommit, false);
  EXPECT_EQ(
      FormatConfig(c),
      "{ServiceID:s1 GroupID:g1 Project:p1 Driver:{ID:d1 Name:n1} "
      "DriverGrpc:{Host:dm Port:1 Health:{RequestTime:1m30s Retry:0} WaitTime:100ms "
      "Timeout:2s Limit:4 MaxCommands:256} "
      "Log:{Level:5 Format:text Output:file OutputFile:/var/log/x.log MaxAge:7 "
      "RotationTime:1 RotationSize:5000000000 RotationCount:3 "
      "Syslog:{ServiceName:a ProjectId:b}} "
      "MQ:{Type:Kafka Timeout:1s "
      "MQTT:{Host:h Port:2 Username:u Password:****** KeepAlive:5 ConnectTimeout:6 "
      "ProtocolVersion:5 MaxBuffered:7} "
      "Rabbit:{Host:rh Port:3 Username:ru Password:****** VHost:vh Exchange:ex Queue:q} "
      "Kafka:{Brokers:[k1:1 k2:2] Version:2.8.0 GroupID:kg ClientID:kc MaxOpenRequests:1 "
      "Balancer:hash Partition:-2 AutoCommit:false} "
      "Spool:{Dir: MaxBytes:1073741824 Sync:interval WhenFull:dropOldest ReplayRate:5000 "
      "MaxAttempts:3}} "
      "TLS:{MQTT:{Enable:false CaFile: CertFile: KeyFile: Insecure:false} Rabbit:{Enable:false "
      "CaFile: CertFile: KeyFile: Insecure:false} Kafka:{Enable:false CaFile: CertFile: KeyFile: "
      "Insecure:false} Gateway:{Enable:false CaFile: CertFile: KeyFile: Insecure:false} "
      "DriverGrpc:{Enable:false CaFile: CertFile: KeyFile: Insecure:false}} "
      "Pprof:{Enable:true Host:::1 Port:6060}}");
}

TEST(FormatConfig, DefaultsShowEmptyPasswordsAndAbsentValues) {
  Config c = DefaultConfig();
  c.ServiceID = "s1";
  c.Project = "p1";
  c.Driver = {"d1", "n"};
  EXPECT_EQ(
      FormatConfig(c),
      "{ServiceID:s1 GroupID: Project:p1 Driver:{ID:d1 Name:n} "
      "DriverGrpc:{Host:driver Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s "
      "Timeout:10m0s Limit:100 MaxCommands:256} "
      "Log:{Level:4 Format:json Output:stdout OutputFile: MaxAge:0 RotationTime:0 "
      "RotationSize:0 RotationCount:0 Syslog:{ServiceName: ProjectId:}} "
      "MQ:{Type:mqtt Timeout:1m0s "
      "MQTT:{Host:mqtt Port:1883 Username:admin Password: KeepAlive:60 ConnectTimeout:20 "
      "ProtocolVersion:4 MaxBuffered:10000} "
      "Rabbit:{Host:rabbit Port:5672 Username:admin Password: VHost: Exchange: Queue:} "
      "Kafka:{Brokers:[kafka:9092] Version: GroupID: ClientID: MaxOpenRequests:0 "
      "Balancer: Partition:<nil> AutoCommit:<nil>} "
      "Spool:{Dir: MaxBytes:1073741824 Sync:interval WhenFull:dropOldest ReplayRate:5000 "
      "MaxAttempts:3}} "
      "TLS:{MQTT:{Enable:false CaFile: CertFile: KeyFile: Insecure:false} Rabbit:{Enable:false "
      "CaFile: CertFile: KeyFile: Insecure:false} Kafka:{Enable:false CaFile: CertFile: KeyFile: "
      "Insecure:false} Gateway:{Enable:false CaFile: CertFile: KeyFile: Insecure:false} "
      "DriverGrpc:{Enable:false CaFile: CertFile: KeyFile: Insecure:false}} "
      "Pprof:{Enable:false Host: Port:}}");
  EXPECT_EQ(fmt::format("{}", c), FormatConfig(c));
}

TEST(LoadConfig, PrecedenceFlagThenEnvironmentThenFileThenDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"flag", {"--project", "p3"}, {{"PROJECT", "p2"}}, "project: p1", "p3"},
      {"environment", {}, {{"PROJECT", "p2"}}, "project: p1", "p2"},
      {"file", {}, {}, "project: p1", "p1"},
      {"flag default", {}, {}, "", "default"},
      {"empty variable is unset", {}, {{"PROJECT", ""}}, "project: p1", "p1"},
      {"empty flag value still wins", {"--project="}, {{"PROJECT", "p2"}}, "project: p1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustLoad(c.args, c.env, c.file).Project, c.want);
  }

  EXPECT_EQ(
      MustLoad({}, {{"MQ.MQTT.HOST", "broker-b"}}, "mq: {mqtt: {host: broker-a}}").MQ.MQTT.Host,
      "broker-b");
  EXPECT_EQ(MustLoad({}, {{"MQ.MQTT.PORT", ""}}, "mq: {mqtt: {port: 1884}}").MQ.MQTT.Port, 1884);
  EXPECT_EQ(MustLoad({}, {{"MQ.MQTT.PORT", ""}}, "").MQ.MQTT.Port, 1883);
  EXPECT_EQ(MustLoad({}, {{"DRIVERGRPC.HEALTH.RETRY", "9"}}, "").DriverGrpc.Health.Retry, 9);
  // The metrics keys have defaults, so the environment reaches them without the file.
  const Config metrics = MustLoad(
      {}, {{"METRICS.ENABLE", "false"}, {"METRICS.PORT", "9500"}, {"GATEWAY.STALEAFTER", "90s"}},
      "");
  EXPECT_FALSE(metrics.Metrics.Enable);
  EXPECT_EQ(metrics.Metrics.Port, 9500);
  EXPECT_EQ(metrics.Gateway.StaleAfter, 90s);
}

TEST(LoadConfig, EnvironmentOnlyForKeysKnownFromAnotherSource) {
  const Env env = {{"PPROF.ENABLE", "true"}, {"DRIVER.ID", "d-env"}, {"SERVICEID", "s-env"}};
  Config bare = MustLoad({}, env, "");
  EXPECT_FALSE(bare.Pprof.Enable);
  EXPECT_EQ(bare.Driver.ID, "");
  EXPECT_EQ(bare.ServiceID, "s-env");  // a flag key is always known

  Config withKeys = MustLoad({}, env, "pprof: {enable: false}\ndriver: {id: d-file}");
  EXPECT_TRUE(withKeys.Pprof.Enable);
  EXPECT_EQ(withKeys.Driver.ID, "d-env");

  // A key written without a value is still known.
  EXPECT_EQ(MustLoad({}, env, "driver:\n  id:\n").Driver.ID, "d-env");
}

TEST(LoadConfig, UnderscoreVariablesForServiceManagersWithoutDots) {
  // RAVO_ and the key with underscores: what a systemd environment file can carry.
  const Config c = MustLoad({},
                            {{"RAVO_METRICS_PORT", "9472"},
                             {"RAVO_MQ_SPOOL_DIR", "/var/lib/ravo-driver/svc42/spool"},
                             {"RAVO_DRIVERGRPC_HEALTH_RETRY", "-1"},
                             {"RAVO_DRIVER_ID", "d-env"},
                             {"RAVO_DRIVER_OPTS", "--project p1"}},  // no key: ignored
                            "");
  EXPECT_EQ(c.Metrics.Port, 9472);
  EXPECT_EQ(c.MQ.Spool.Dir, "/var/lib/ravo-driver/svc42/spool");
  EXPECT_EQ(c.DriverGrpc.Health.Retry, -1);
  EXPECT_EQ(c.Driver.ID, "");  // not known from another source, as with DRIVER.ID

  // The dotted variable wins; an empty one counts as not set.
  EXPECT_EQ(
      MustLoad({}, {{"METRICS.PORT", "9500"}, {"RAVO_METRICS_PORT", "9472"}}, "").Metrics.Port,
      9500);
  EXPECT_EQ(MustLoad({}, {{"METRICS.PORT", ""}, {"RAVO_METRICS_PORT", "9472"}}, "").Metrics.Port,
            9472);
  // Values are checked as from any other source.
  LoadOutcome bad = Load({}, {{"RAVO_METRICS_PORT", "0"}}, "");
  EXPECT_EQ(bad.Status, 1);
  EXPECT_THAT(bad.Stderr, testing::HasSubstr("cannot parse 'metrics.port': \"0\" is not a port"));
}

TEST(LoadConfig, ACheckListsEveryRefusedValueAndKeepsTheRest) {
  const std::string file =
      "driverGrpc: {waitTime: 0s, port: 70000, host: dm.example}\n"
      "mq: {spool: {sync: sometimes}, mqtt: {tls: {enable: true}}}\n"
      "log: [1, 2]\n";
  LoadOutcome start = Load({}, {{"METRICS.PORT", "x"}}, file);
  EXPECT_EQ(start.Status, 1);
  EXPECT_FALSE(start.Settings.has_value());
  ASSERT_EQ(start.Problems.size(), 1u);  // a start stops at the first
  EXPECT_EQ(start.Problems[0].Key, "log");

  LoadOutcome check =
      Load({"--check", "--connect", "--start=s.json"}, {{"METRICS.PORT", "x"}}, file);
  EXPECT_EQ(check.Status, 1);
  EXPECT_FALSE(check.Ok());
  EXPECT_TRUE(check.Request.Check);
  EXPECT_TRUE(check.Request.Connect);
  EXPECT_EQ(check.Request.StartFile, "s.json");
  EXPECT_EQ(check.File, "./etc/config.yaml");
  std::vector<std::string> keys;
  for (const Problem& p : check.Problems) keys.push_back(p.Key);
  EXPECT_THAT(keys, testing::ElementsAre("log", "driverGrpc.port", "driverGrpc.waitTime",
                                         "metrics.port", "mq.spool.sync", "mq.mqtt.tls"));
  EXPECT_EQ(check.Problems[1].Cause, "\"70000\" is not a port from 1 to 65535");
  EXPECT_EQ(check.Problems[3].Cause, "\"x\" is not an integer");
  // The rest is loaded; a refused key keeps its built-in default.
  ASSERT_TRUE(check.Settings.has_value());
  EXPECT_EQ(check.Settings->DriverGrpc.Host, "dm.example");
  EXPECT_EQ(check.Settings->DriverGrpc.Port, 9224);
  EXPECT_EQ(check.Settings->DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(check.Settings->Metrics.Port, 9471);

  // A file that cannot be read at all is one problem of the settings as a whole.
  FakeFileSystem none;
  LoadOutcome missing = LoadConfig({"--check"}, {}, none);
  EXPECT_TRUE(missing.Request.Check);
  EXPECT_FALSE(missing.Settings.has_value());
  ASSERT_EQ(missing.Problems.size(), 1u);
  EXPECT_EQ(missing.Problems[0].Key, "settings");
  EXPECT_EQ(missing.Problems[0].Cause, "settings file \"config\" not found in \"./etc/\"");
}

TEST(LoadConfig, ListsFromOneTextSplitAtCommas) {
  EXPECT_EQ(MustLoad({}, {{"MQ.KAFKA.BROKERS", "k1:9092,k2:9092"}}, "").MQ.Kafka.Brokers,
            (std::vector<std::string>{"k1:9092", "k2:9092"}));
  EXPECT_EQ(MustLoad({}, {}, "mq: {kafka: {brokers: 'a:1, b:2'}}").MQ.Kafka.Brokers,
            (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(LoadConfig, SettingsFileSearch) {
  FakeFileSystem fs;
  fs.files["./etc/config.yaml"] = "project: from-yaml";
  fs.files["./etc/config.json"] = R"({"project": "from-json", "driverGrpc": {"port": 7}})";
  fs.files["./etc/config"] = "project: plain";
  fs.files["other/config"] = "project: other";
  fs.files["other/config.ini"] = "project: ini-as-yaml";

  auto json = LoadConfig({}, {}, fs);
  ASSERT_TRUE(json.Ok()) << json.Stderr;
  EXPECT_EQ(json.Settings->Project, "from-json");
  EXPECT_EQ(json.Settings->DriverGrpc.Port, 7);

  auto ini = LoadConfig({"--config", "other"}, {}, fs);
  ASSERT_TRUE(ini.Ok()) << ini.Stderr;
  EXPECT_EQ(ini.Settings->Project, "ini-as-yaml");

  fs.files.erase("./etc/config.yaml");
  fs.files.erase("./etc/config.json");
  auto plain = LoadConfig({}, {}, fs);
  ASSERT_TRUE(plain.Ok()) << plain.Stderr;
  EXPECT_EQ(plain.Settings->Project, "plain");

  auto missing = LoadConfig({"--config=nowhere/"}, {}, fs);
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.Stdout, "");
  EXPECT_THAT(missing.Stderr,
              testing::MatchesRegex(std::string(kStamp) + "读取配置错误, .*\"nowhere/\".*\n"));
}

TEST(LoadConfig, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string service, group;
  };
  const std::vector<Case> cases = {
      {{"--serviceId=s1"}, "s1", ""},
      {{"--serviceId", "s1"}, "s1", ""},
      {{"run", "--serviceId", "s1", "extra", "--groupId=g=1"}, "s1", "g=1"},
      {{"--serviceId", "--groupId"}, "--groupId", ""},  // a value may look like a flag
      {{"--", "--serviceId=s1"}, "", ""},               // flags end at "--"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Config cfg = MustLoad(c.args, {}, "");
    EXPECT_EQ(cfg.ServiceID, c.service);
    EXPECT_EQ(cfg.GroupID, c.group);
  }
}

TEST(LoadConfig, RejectedCommandLinePrintsErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-serviceId", "s1"}, "unknown shorthand flag: 's' in -serviceId\n"},
      {{"--serviceId=s1", "--port=1"}, "unknown flag: --port\n"},
      {{"--service", "s1"}, "unknown flag: --service\n"},  // no abbreviations
      {{"--project"}, "flag needs an argument: --project\n"},
      {{"--help=yes"}, "bad flag syntax: --help=yes takes no value\n"},
      {{"--check=yes"}, "bad flag syntax: --check=yes takes no value\n"},
      {{"-check"}, "unknown shorthand flag: 'c' in -check\n"},
      {{"--check", "--start"}, "flag needs an argument: --start\n"},
      // The check's own options never start a driver by mistake.
      {{"--connect"}, "flag --connect goes with --check\n"},
      {{"--start", "s.json"}, "flag --start goes with --check\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LoadOutcome out = Load(c.args, {}, "");
    EXPECT_EQ(out.Status, 2);
    EXPECT_EQ(out.Stdout, "");
    EXPECT_TRUE(out.Stderr.starts_with(c.error + "Usage of ravo-driver:\n")) << out.Stderr;
  }

  for (const char* help : {"--help", "--h", "-h"}) {
    SCOPED_TRACE(help);
    LoadOutcome out = Load({"--serviceId", "s1", help}, {}, "");
    EXPECT_EQ(out.Status, 2);
    EXPECT_EQ(out.Stderr, "");
    EXPECT_EQ(out.Stdout,
              "help requested\n"
              "Usage of ravo-driver:\n"
              "      --project string     项目id (default \"default\")\n"
              "      --serviceId string   服务id\n"
              "      --groupId string     组id\n"
              "      --config string      配置文件 (default \"./etc/\")\n"
              "      --check              check the settings and exit: one line per finding, "
              "status 1 on an error\n"
              "      --connect            with --check: dial the driver manager, the bus and the "
              "gateways\n"
              "      --start file         with --check: a start configuration whose gateway "
              "brokers to dial\n");
  }

  // The parser starts afresh on every call.
  EXPECT_EQ(MustLoad({"--serviceId=again"}, {}, "").ServiceID, "again");
}

TEST(LoadConfig, BadValuesAndBadFiles) {
  struct Case {
    std::string file;
    Env env;
    std::string stderrPattern;  // after the time stamp
  };
  const std::vector<Case> cases = {
      {"driverGrpc:\n  port: abc\n", {}, "配置解析错误:  .*'driverGrpc.port'.*\"abc\".*\n"},
      {"", {{"DRIVERGRPC.PORT", "12x"}}, "配置解析错误:  .*'driverGrpc.port'.*\"12x\".*\n"},
      {"mq: {timeout: soon}", {}, "配置解析错误:  .*'mq.timeout'.*soon.*\n"},
      {"log: {level: -1}", {}, "配置解析错误:  .*'log.level'.*\"-1\".*\n"},
      {"log: {level: 4294967296}", {}, "配置解析错误:  .*'log.level'.*\n"},
      {"mq: {kafka: {partition: 2147483648}}", {}, "配置解析错误:  .*'mq.kafka.partition'.*\n"},
      {"pprof: {enable: maybe}", {}, "配置解析错误:  .*'pprof.enable'.*\"maybe\".*\n"},
      {"mq: {mqtt: {host: [a, b]}}", {}, "配置解析错误:  .*'mq.mqtt.host'.*\n"},
      {"driver: d1", {}, "配置解析错误:  .*'driver'.*\n"},
      {"project: [unclosed", {}, "读取配置错误, .*config.yaml.*\n"},
      {"- just\n- a list\n", {}, "读取配置错误, .*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LoadOutcome out = Load({}, c.env, c.file);
    EXPECT_EQ(out.Status, 1);
    EXPECT_EQ(out.Stdout, "");
    EXPECT_THAT(out.Stderr, testing::MatchesRegex(kStamp + c.stderrPattern));
  }

  // A bad value the environment overrides is never converted.
  EXPECT_EQ(MustLoad({}, {{"DRIVERGRPC.PORT", "1"}}, "driverGrpc: {port: abc}").DriverGrpc.Port, 1);
}

TEST(LoadConfig, TlsBlocks) {
  FakeFileSystem fs;
  fs.files["/tls/ca.pem"] = "CA";
  fs.files["/tls/me.pem"] = "CERT";
  fs.files["/tls/me.key"] = "-----BEGIN PRIVATE KEY----- SECRET";
  auto load = [&](const std::string& yaml, const Env& env = {}) {
    fs.files["./etc/config.yaml"] = yaml;
    return LoadConfig({}, env, fs);
  };

  LoadOutcome out = load("");
  ASSERT_TRUE(out.Ok()) << out.Stderr;
  for (const utils::TlsConfig* t :
       {&out.Settings->MQ.MQTT.TLS, &out.Settings->MQ.Rabbit.TLS, &out.Settings->MQ.Kafka.TLS,
        &out.Settings->Gateway.TLS, &out.Settings->DriverGrpc.TLS}) {
    EXPECT_FALSE(t->Enable);
    EXPECT_TRUE(t->CaFile.empty() && t->CertFile.empty() && t->KeyFile.empty());
    EXPECT_FALSE(t->Insecure);
  }

  // From the file, and from the environment alone (the keys have defaults).
  out = load(
      "mq:\n  rabbit:\n    tls:\n      enable: true\n      caFile: /tls/ca.pem\n"
      "      certFile: /tls/me.pem\n      keyFile: /tls/me.key\n      insecure: yes\n",
      {{"GATEWAY.TLS.ENABLE", "true"}, {"GATEWAY.TLS.CAFILE", "/tls/ca.pem"}});
  ASSERT_TRUE(out.Ok()) << out.Stderr;
  const Config& c = *out.Settings;
  EXPECT_TRUE(c.MQ.Rabbit.TLS.Enable);
  EXPECT_EQ(c.MQ.Rabbit.TLS.CaFile, "/tls/ca.pem");
  EXPECT_EQ(c.MQ.Rabbit.TLS.CertFile, "/tls/me.pem");
  EXPECT_EQ(c.MQ.Rabbit.TLS.KeyFile, "/tls/me.key");
  EXPECT_TRUE(c.MQ.Rabbit.TLS.Insecure);
  EXPECT_EQ(c.MQ.Rabbit.DNS(), "amqps://admin:@rabbit:5672/");
  EXPECT_TRUE(c.Gateway.TLS.Enable);
  EXPECT_EQ(c.Gateway.TLS.CaFile, "/tls/ca.pem");
  EXPECT_FALSE(c.MQ.MQTT.TLS.Enable);
  // The printed form names the files and never holds what they contain.
  const std::string printed = FormatConfig(c);
  EXPECT_NE(printed.find("Rabbit:{Enable:true CaFile:/tls/ca.pem CertFile:/tls/me.pem "
                         "KeyFile:/tls/me.key Insecure:true}"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("SECRET"), std::string::npos);

  struct Case {
    std::string file;
    std::string stderrPattern;  // after the time stamp
  };
  const std::vector<Case> cases = {
      {"mq: {mqtt: {tls: {enable: true}}}",
       "配置解析错误:  cannot use 'mq.mqtt.tls': mq.mqtt.tls.enable is on but "
       "mq.mqtt.tls.caFile is empty\n"},
      {"mq: {kafka: {tls: {certFile: /tls/me.pem}}}",
       "配置解析错误:  cannot use 'mq.kafka.tls': mq.kafka.tls.certFile and "
       "mq.kafka.tls.keyFile go together \\(one is empty\\)\n"},
      {"driverGrpc: {tls: {enable: true, caFile: /tls/nope.pem}}",
       "配置解析错误:  cannot read 'driverGrpc.tls.caFile': \"/tls/nope.pem\" is not a readable "
       "file\n"},
      // Named but off is still checked: switching it on later must not find a typo.
      {"gateway: {tls: {certFile: /tls/me.pem, keyFile: /tls/me.kye}}",
       "配置解析错误:  cannot read 'gateway.tls.keyFile': \"/tls/me.kye\" is not a readable "
       "file\n"},
      {"mq: {mqtt: {tls: on}}", "配置解析错误:  cannot parse 'mq.mqtt.tls': expected a block.*\n"},
      {"mq: {rabbit: {tls: {enable: maybe}}}",
       "配置解析错误:  .*'mq.rabbit.tls.enable'.*\"maybe\".*\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    LoadOutcome bad = load(k.file);
    EXPECT_EQ(bad.Status, 1);
    EXPECT_THAT(bad.Stderr, testing::MatchesRegex(kStamp + k.stderrPattern));
  }
}

// The one failure line a refused value gives, after the time stamp.
std::string RefusedLine(std::string_view key, std::string_view value, std::string_view range) {
  return fmt::format("配置解析错误:  cannot parse '{}': \"{}\" is not {}\n", key, value, range);
}

TEST(LoadConfig, ZeroWaitTimeIsRefused) {
  LoadOutcome out = Load({}, {}, "driverGrpc:\n  waitTime: 0s\n");
  EXPECT_EQ(out.Status, 1);
  EXPECT_FALSE(out.Ok());
  EXPECT_EQ(out.Stdout, "");
  EXPECT_THAT(out.Stderr, testing::MatchesRegex(kStamp + RefusedLine("driverGrpc.waitTime", "0s",
                                                                     "a duration from 1ns to "
                                                                     "87600h0m0s")));
}

TEST(LoadConfig, ValuesOutsideTheirRangeAreRefused) {
  const std::string kDuration = "a duration from 1ns to 87600h0m0s";
  const std::string kPort = "a port from 1 to 65535";
  const std::string kMiB = "a size in MiB from 1 to 2048";
  const std::string kRetry5s = "a count of 630720000 or less \\(with driverGrpc.waitTime 5s\\)";
  const std::string kRetry10y = "a count of 10 or less \\(with driverGrpc.waitTime 87600h0m0s\\)";
  const std::string kKeepAlive = "a number of seconds from 0 to 65535";
  const std::string kConnect = "a number of seconds from 0 to 2147483";
  const std::string kBuffered = "an integer of 2147483647 or less";
  const std::string kRequests = "an integer from 0 to 1000000";
  struct Case {
    std::string file, key, value, range;
    Env env = {};
  };
  const std::vector<Case> cases = {
      {"driverGrpc: {waitTime: -5s}", "driverGrpc.waitTime", "-5s", kDuration},
      {"driverGrpc: {waitTime: 87600h1ns}", "driverGrpc.waitTime", "87600h1ns", kDuration},
      {"", "driverGrpc.waitTime", "0", kDuration, {{"DRIVERGRPC.WAITTIME", "0"}}},
      {"driverGrpc: {health: {requestTime: 0s}}", "driverGrpc.health.requestTime", "0s", kDuration},
      {"driverGrpc: {timeout: -1ns}", "driverGrpc.timeout", "-1ns", kDuration},
      {"driverGrpc: {timeout: 2562047h}", "driverGrpc.timeout", "2562047h", kDuration},
      {"", "mq.timeout", "0s", kDuration, {{"MQ.TIMEOUT", "0s"}}},
      {"driverGrpc: {port: 0}", "driverGrpc.port", "0", kPort},
      {"driverGrpc: {port: 65536}", "driverGrpc.port", "65536", kPort},
      {"mq: {mqtt: {port: -1883}}", "mq.mqtt.port", "-1883", kPort},
      {"", "mq.rabbit.port", "0x10000", kPort, {{"MQ.RABBIT.PORT", "0x10000"}}},
      {"pprof: {enable: true, port: '0'}", "pprof.port", "0", kPort},
      {"pprof: {enable: true, port: http}", "pprof.port", "http", kPort},
      {"pprof: {enable: true, port: ' 6060'}", "pprof.port", " 6060", kPort},
      {"pprof: {enable: false, port: '65536'}", "pprof.port", "65536", kPort},
      {"driverGrpc: {limit: 0}", "driverGrpc.limit", "0", kMiB},
      {"driverGrpc: {limit: 2049}", "driverGrpc.limit", "2049", kMiB},
      {"driverGrpc: {maxCommands: 0}", "driverGrpc.maxCommands", "0",
       "a number of commands from 1 to 1000000"},
      {"",
       "driverGrpc.maxCommands",
       "1000001",
       "a number of commands from 1 to 1000000",
       {{"DRIVERGRPC.MAXCOMMANDS", "1000001"}}},
      {"driverGrpc: {health: {retry: 630720001}}", "driverGrpc.health.retry", "630720001",
       kRetry5s},
      {"driverGrpc: {waitTime: 87600h, health: {retry: 11}}", "driverGrpc.health.retry", "11",
       kRetry10y},
      {"log: {maxAge: -1}", "log.maxAge", "-1", "a number of days of 0 or more"},
      {"mq: {mqtt: {keepAlive: 65536}}", "mq.mqtt.keepAlive", "65536", kKeepAlive},
      {"mq: {mqtt: {connectTimeout: 2147484}}", "mq.mqtt.connectTimeout", "2147484", kConnect},
      {"mq: {mqtt: {connectTimeout: 18446744073709551615}}", "mq.mqtt.connectTimeout",
       "18446744073709551615", kConnect},
      {"mq: {mqtt: {maxBuffered: 2147483648}}", "mq.mqtt.maxBuffered", "2147483648", kBuffered},
      {"mq: {kafka: {maxOpenRequests: -1}}", "mq.kafka.maxOpenRequests", "-1", kRequests},
      {"mq: {kafka: {maxOpenRequests: 1000001}}", "mq.kafka.maxOpenRequests", "1000001", kRequests},
      {"mq: {maxInFlight: 1}", "mq.maxInFlight", "1",
       "a number of publications from 2 to 10000000"},
      {"mq: {maxInFlightBytes: 65535}", "mq.maxInFlightBytes", "65535",
       "a number of bytes from 65536 to 1099511627776"},
      {"mq: {closeTimeout: 999ms}", "mq.closeTimeout", "999ms", "a duration from 1s to 1m0s"},
      {"mq: {closeTimeout: 61s}", "mq.closeTimeout", "61s", "a duration from 1s to 1m0s"},
      {"mq: {spool: {maxBytes: 1048575}}", "mq.spool.maxBytes", "1048575",
       "a number of bytes from 1048576 to 1125899906842624"},
      {"mq: {spool: {replayRate: 0}}", "mq.spool.replayRate", "0",
       "a number of publications per second from 1 to 10000000"},
      {"mq: {spool: {maxAttempts: 0}}", "mq.spool.maxAttempts", "0",
       "a number of attempts from 1 to 1000000"},
      {"mq: {spool: {sync: sometimes}}", "mq.spool.sync", "sometimes", "none, interval or always"},
      {"", "mq.spool.whenFull", "block", "dropOldest or refuse", {{"MQ.SPOOL.WHENFULL", "block"}}},
      {"gateway: {maxPayload: 0}", "gateway.maxPayload", "0",
       "a number of bytes from 1 to 268435455"},
      {"gateway: {maxPayload: 268435456}", "gateway.maxPayload", "268435456",
       "a number of bytes from 1 to 268435455"},
      {"metrics: {port: 0}", "metrics.port", "0", "a port from 1 to 65535"},
      {"gateway: {staleAfter: -1s}", "gateway.staleAfter", "-1s",
       "a duration from 0s to 87600h0m0s"},
      // The loop turns once a second when idle: a shorter limit would call it stalled.
      {"health: {loopStallAfter: 1s}", "health.loopStallAfter", "1s",
       "a duration from 2s to 87600h0m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.value);
    LoadOutcome out = Load({}, c.env, c.file);
    EXPECT_EQ(out.Status, 1);
    EXPECT_FALSE(out.Ok());
    EXPECT_EQ(out.Stdout, "");
    EXPECT_THAT(out.Stderr, testing::MatchesRegex(kStamp + RefusedLine(c.key, c.value, c.range)));
  }
}

TEST(LoadConfig, BoundaryValuesAreAccepted) {
  struct Case {
    std::string file;
    int64_t (*field)(const Config&);
    int64_t want;
  };
  auto waitTime = [](const Config& c) { return int64_t(c.DriverGrpc.WaitTime.count()); };
  auto port = [](const Config& c) { return c.DriverGrpc.Port; };
  auto limit = [](const Config& c) { return c.DriverGrpc.Limit; };
  auto retry = [](const Config& c) { return c.DriverGrpc.Health.Retry; };
  auto buffered = [](const Config& c) { return c.MQ.MQTT.MaxBuffered; };
  const int64_t tenYears = std::chrono::nanoseconds(87600h).count();
  const std::vector<Case> cases = {
      {"driverGrpc: {waitTime: 1ns}", waitTime, 1},
      {"driverGrpc: {waitTime: 87600h}", waitTime, tenYears},
      {"driverGrpc: {health: {requestTime: 87600h}}",
       [](const Config& c) { return int64_t(c.DriverGrpc.Health.RequestTime.count()); }, tenYears},
      {"driverGrpc: {port: 1}", port, 1},
      {"driverGrpc: {port: 65535}", port, 65535},
      {"mq: {rabbit: {port: 0xFFFF}}", [](const Config& c) { return c.MQ.Rabbit.Port; }, 65535},
      {"driverGrpc: {limit: 1}", limit, 1},
      {"driverGrpc: {limit: 2048}", limit, 2048},
      {"driverGrpc: {maxCommands: 1}", [](const Config& c) { return c.DriverGrpc.MaxCommands; }, 1},
      {"driverGrpc: {health: {retry: 0}}", retry, 0},
      // Negative: no health call, the streams counted every cycle; any size means that.
      {"driverGrpc: {health: {retry: -1}}", retry, -1},
      {"driverGrpc: {waitTime: 87600h, health: {retry: -9223372036854775808}}", retry,
       std::numeric_limits<int64_t>::min()},
      {"driverGrpc: {waitTime: 1h, health: {retry: 876000}}", retry, 876000},
      {"driverGrpc: {waitTime: 87600h, health: {retry: 10}}", retry, 10},
      {"log: {maxAge: 0}", [](const Config& c) { return c.Log.MaxAge; }, 0},
      // Documented meanings of values at or below zero stay accepted.
      {"log: {rotationSize: -1}", [](const Config& c) { return c.Log.RotationSize; }, -1},
      {"log: {level: 99}", [](const Config& c) { return int64_t(c.Log.Level); }, 99},
      {"mq: {mqtt: {maxBuffered: -1}}", buffered, -1},
      {"mq: {mqtt: {maxBuffered: 0}}", buffered, 0},
      {"mq: {mqtt: {maxBuffered: 2147483647}}", buffered, 2147483647},
      {"mq: {mqtt: {keepAlive: 65535}}",
       [](const Config& c) { return int64_t(c.MQ.MQTT.KeepAlive); }, 65535},
      {"mq: {mqtt: {connectTimeout: 0}}",
       [](const Config& c) { return int64_t(c.MQ.MQTT.ConnectTimeout); }, 0},
      {"mq: {mqtt: {connectTimeout: 2147483}}",
       [](const Config& c) { return int64_t(c.MQ.MQTT.ConnectTimeout); }, 2147483},
      {"mq: {kafka: {maxOpenRequests: 1000000}}",
       [](const Config& c) { return c.MQ.Kafka.MaxOpenRequests; }, 1000000},
      // Without a port the pages, once switched on, report that they cannot listen.
      {"pprof: {enable: true}", [](const Config& c) { return int64_t(c.Pprof.Port.size()); }, 0},
      {"pprof: {port: '1'}", [](const Config& c) { return int64_t(c.Pprof.Port.size()); }, 1},
      // Zero switches the staleness check off.
      {"gateway: {staleAfter: 0s}",
       [](const Config& c) { return int64_t(c.Gateway.StaleAfter.count()); }, 0},
      {"health: {loopStallAfter: 2s}",
       [](const Config& c) { return int64_t(c.Health.LoopStallAfter.count()); }, 2000000000},
      {"mq: {closeTimeout: 1s}", [](const Config& c) { return int64_t(c.MQ.CloseTimeout.count()); },
       1000000000},
      {"mq: {closeTimeout: 1m}", [](const Config& c) { return int64_t(c.MQ.CloseTimeout.count()); },
       60000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LoadOutcome out = Load({}, {}, c.file);
    ASSERT_TRUE(out.Ok()) << out.Stderr;
    EXPECT_EQ(c.field(*out.Settings), c.want);
  }
}

// A tree of `levels` blocks, each repeating the one before it ten times through an alias: a few
// hundred bytes that stand for 10^levels paths.
std::string AliasBomb(int levels, bool lists) {
  std::string out = lists
                        ? "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n"
                        : "l0: &l0 {a: x, b: x, c: x, d: x, e: x, f: x, g: x, h: x, i: x, j: x}\n";
  for (int i = 1; i < levels; ++i) {
    std::string prev = fmt::format("*l{}", i - 1);
    if (lists) {
      out += fmt::format("l{}: &l{} [{}]\n", i, i, fmt::join(std::vector(10, prev), ", "));
    } else {
      out += fmt::format(
          "l{1}: &l{1} {{a: {0}, b: {0}, c: {0}, d: {0}, e: {0}, f: {0}, g: {0}, "
          "h: {0}, i: {0}, j: {0}}}\n",
          prev, i);
    }
  }
  return out;
}

TEST(LoadConfig, SettingsFilesBeyondTheLimitsAreRefused) {
  struct Case {
    std::string name, file, error;
  };
  const std::vector<Case> cases = {
      {"aliases of blocks", AliasBomb(12, false), "expands to more than 100000 values"},
      {"aliases of lists", AliasBomb(12, true), "expands to more than 100000 values"},
      {"a block holding itself", "driver: &d {id: d1, self: *d}\n", "nests deeper than 64 levels"},
      {"larger than 1 MiB", "project: p1\n" + std::string(1 << 20, '#'),
       "is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOutcome out = Load({}, {}, c.file);
    EXPECT_EQ(out.Status, 1);
    EXPECT_EQ(out.Stdout, "");
    EXPECT_THAT(out.Stderr,
                testing::MatchesRegex(kStamp +
                                      std::string("读取配置错误, ./etc/config.yaml: the "
                                                  "settings file ") +
                                      c.error + ".*\n"));
  }
}

TEST(LoadConfig, AFewAnchorsAndAliasesStillLoad) {
  Config c = MustLoad({}, {}, R"(
mq:
  mqtt: &broker {host: b1, port: 1884, username: u}
  rabbit: *broker
  kafka: {brokers: &list [k1:1, k2:2]}
extra: {copies: [*list, *list, *broker]}
)");
  EXPECT_EQ(c.MQ.MQTT.DNS(), "tcp://b1:1884");
  EXPECT_EQ(c.MQ.Rabbit.Host, "b1");
  EXPECT_EQ(c.MQ.Rabbit.Port, 1884);
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"k1:1", "k2:2"}));
}

TEST(GroupID, SetIsSeenByGet) {
  driver::GroupId g("g1");
  EXPECT_EQ(g.Get(), "g1");
  g.Set("g2");
  EXPECT_EQ(g.Get(), "g2");
}

// The real process path: the example settings file of the project loads, and a failure exits.
class LoadSettingsOrExitTest : public testing::Test {
 protected:
  static std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
  }
};

TEST_F(LoadSettingsOrExitTest, LoadsTheExampleSettings) {
  const char* src = std::getenv("RAVO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::vector<std::string> args = {"ravo-driver",  "--serviceId", "s1",
                                   "--groupId=g1", "--config",    std::string(src) + "/etc/"};
  auto argv = Argv(args);
  Config cfg = LoadSettingsOrExit(int(args.size()), argv.data());
  EXPECT_EQ(cfg.ServiceID, "s1");
  EXPECT_EQ(cfg.GroupID, "g1");
  EXPECT_FALSE(cfg.Driver.ID.empty());
  EXPECT_FALSE(cfg.Driver.Name.empty());
  EXPECT_EQ(cfg.MQ.MQTT.MaxBuffered, 10000);
  EXPECT_EQ(cfg.Identity().DriverName, cfg.Driver.Name);
}

TEST_F(LoadSettingsOrExitTest, FailuresEndTheProcess) {
  std::vector<std::string> missing = {
      "ravo-driver", "--config",
      (std::filesystem::temp_directory_path() / "ravo-no-such-settings-dir").string()};
  auto argv = Argv(missing);
  EXPECT_EXIT(LoadSettingsOrExit(int(missing.size()), argv.data()), testing::ExitedWithCode(1),
              "读取配置错误,");

  std::vector<std::string> single = {"ravo-driver", "-serviceId", "s1"};
  auto argv2 = Argv(single);
  EXPECT_EXIT(LoadSettingsOrExit(int(single.size()), argv2.data()), testing::ExitedWithCode(2),
              "Usage of ravo-driver");
}

}  // namespace
}  // namespace settings
