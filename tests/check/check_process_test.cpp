// `ravo-driver --check` as the unit runs it: the shipped settings pass, a spool directory the
// driver's user cannot write fails with its line, and --connect --start dials a real bus broker,
// gateway broker and driver manager through the program's own reader of start configurations.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/fake_driver_manager.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class CheckProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = Env("RAVO_BUILD_DIR") + "/ravo-driver";
    ASSERT_TRUE(support::Executable(binary_)) << binary_;
    dir_ = support::MakeTempDir("ravo-check-process");
    // Readable by the unprivileged user of the last test.
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { support::RemoveAll(dir_); }

  support::RunResult Check(std::vector<std::string> args, std::vector<std::string> env = {},
                           std::optional<uid_t> uid = std::nullopt) {
    support::ProcessOptions o;
    o.argv = {binary_, "--check"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.cwd = dir_;
    if (uid) {
      o.uid = *uid;
      o.gid = *uid;
    }
    return support::Run(o, 60s);
  }

  std::string binary_, dir_;
};

TEST_F(CheckProcess, TheShippedSettingsPass) {
  // As the unit runs it: the service id from the instance name, a working directory of its own
  // (the spool is relative to it), and this instance's metrics port from its environment file.
  auto r = Check({"--config", Env("RAVO_SOURCE_DIR") + "/etc/", "--serviceId", "svc42"},
                 {fmt::format("RAVO_METRICS_PORT={}", support::FreePort())});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, testing::HasSubstr("ok    settings: "));
  EXPECT_THAT(r.output, testing::HasSubstr(fmt::format("ok    mq.spool.dir: {}/spool ", dir_)));
  // One line per finding, nothing else (the version line is a start's, not a check's).
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, testing::MatchesRegex("(ok   |warn ) [a-zA-Z.]+: .+")) << r.output;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/spool"));
}

TEST_F(CheckProcess, ASpoolDirectoryTheUserCannotWriteFails) {
  fs::create_directories(dir_ + "/etc");
  std::ofstream(dir_ + "/etc/config.yaml") << fmt::format(
      "serviceId: s1\ndriver: {{id: d, name: d}}\nmq: {{mqtt: {{password: x}}, "
      "spool: {{dir: {}/locked/spool}}}}\nmetrics: {{enable: false}}\n",
      dir_);
  ::chmod((dir_ + "/etc").c_str(), 0755);
  ::chmod((dir_ + "/etc/config.yaml").c_str(), 0644);
  fs::create_directories(dir_ + "/locked");
  // Root writes anywhere: the check then runs as an unprivileged user, as the unit's does.
  std::optional<uid_t> as;
  if (::geteuid() == 0) {
    as = 65534;
    ::chmod((dir_ + "/locked").c_str(), 0755);
  } else {
    ::chmod((dir_ + "/locked").c_str(), 0555);
  }
  auto r = Check({"--config", dir_ + "/etc/"}, {}, as);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output,
              testing::HasSubstr(fmt::format("error mq.spool.dir: {0}/locked/spool: cannot write "
                                             "in {0}/locked: Permission denied\n",
                                             dir_)));
  ::chmod((dir_ + "/locked").c_str(), 0755);
}

TEST_F(CheckProcess, ConnectDialsEveryPeerOfAStartConfiguration) {
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  fakes::FakeDriverManager dm;
  fs::create_directories(dir_ + "/etc");
  std::ofstream(dir_ + "/etc/config.yaml") << fmt::format(
      "serviceId: s1\ndriver: {{id: d, name: d}}\ndriverGrpc: {{host: 127.0.0.1, port: {}}}\n"
      "mq: {{mqtt: {{host: 127.0.0.1, port: {}, password: bus-Secret-1}}}}\n"
      "metrics: {{enable: false}}\n",
      dm.Port(), broker.Port());
  // Two gateways on the broker (one session each), one on a port where nothing listens.
  const int closed = support::FreePort();
  std::ofstream(dir_ + "/start.json") << fmt::format(
      R"({{"device":{{"settings":{{"ip":"127.0.0.1","port":{},"username":"gw",
          "password":"gw-Secret-2"}}}},
          "tables":[{{"id":"t1","devices":[
            {{"id":"a","device":{{"settings":{{"gatewaySn":"GW01","uid":"1"}}}}}},
            {{"id":"b","device":{{"settings":{{"gatewaySn":"GW02","uid":"2"}}}}}},
            {{"id":"c","device":{{"settings":{{"gatewaySn":"GW03","uid":"3","port":{}}}}}}}]}}]}})",
      broker.Port(), closed);

  auto r = Check({"--connect", "--start", dir_ + "/start.json", "--config", dir_ + "/etc/"});
  EXPECT_EQ(r.status, 1) << r.output;
  const std::string p = std::to_string(broker.Port());
  EXPECT_THAT(r.output, testing::HasSubstr(fmt::format(
                            "ok    driverGrpc: 127.0.0.1:{} answered the health call: SERVING\n",
                            dm.Port())));
  EXPECT_THAT(r.output, testing::HasSubstr("ok    mq.mqtt: mqtt 127.0.0.1:" + p +
                                           " accepted the connection"));
  EXPECT_THAT(r.output, testing::HasSubstr(
                            fmt::format("ok    start: {}/start.json: 3 gateway brokers\n", dir_)));
  for (const char* sn : {"GW01", "GW02"}) {
    EXPECT_THAT(r.output,
                testing::HasSubstr(fmt::format(
                    "ok    gateway 127.0.0.1:{}/{}: the broker accepted the connection\n", p, sn)));
  }
  EXPECT_THAT(r.output, testing::HasSubstr(fmt::format(
                            "error gateway 127.0.0.1:{}/GW03: Connection refused\n", closed)));
  EXPECT_EQ(r.output.find("Secret"), std::string::npos) << r.output;
}

}  // namespace
