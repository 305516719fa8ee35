// The configuration check on settings files written by the test: a table of broken
// configurations, each giving its one error line; warnings that leave the status at 0; the dials
// against an in-process driver manager and a refusing port, with fakes where the peer is not the
// point; and no password in any line.
#include "check/check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_driver_manager.h"
#include "link/probe.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using check::Finding;
using check::Level;
using Values = std::map<std::string, std::string>;

// Three different strings, so a failed search in NoPasswordInAnyLine says which one got into a
// line. The first two are in the values each Run starts from; the gateway's comes in only through
// the start configuration.
constexpr char kMqttPassword[] = "mqtt-Pa55-word";
constexpr char kRabbitPassword[] = "rabbit-Pa55-word";
constexpr char kGatewayPassword[] = "gateway-Pa55-word";

// Certificates made with the openssl command: a CA for ten years, a client certificate for ten
// years ("long"), one for a day ("short"), and a file that is not PEM.
class Certs {
 public:
  // Never throws away a failure silently: when openssl is missing or a command fails, ok_ stays
  // false and why_ holds the reason, which the tests pass on as they skip.
  Certs() : dir_(support::MakeTempDir("ravo-check-certs")) {
    openssl_ = support::FindProgram({"openssl", "/usr/bin/openssl"});
    if (openssl_.empty()) {
      why_ = "openssl is not installed";
      return;
    }
    // The CA has to come first, because leaf signs with ca.key and ca.pem. The && chain stops at
    // the first command that fails, so why_ keeps that command's output.
    ok_ =
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "3650", "-subj", "/CN=check CA", "-keyout", "ca.key", "-out", "ca.pem"}) &&
        leaf("long", "3650") && leaf("short", "1");
    std::ofstream(dir_ + "/not.pem") << "this is not a certificate\n";
  }
  // The files go with the object, so it has to outlive each check that reads a path from File.
  ~Certs() { support::RemoveAll(dir_); }
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  // Only joins the path; it does not look whether the file is there.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  // Runs openssl in dir_, so the bare names in the arguments, such as ca.key, are created and
  // found there. The arguments go in as a vector, so "/CN=check CA" needs no quoting for its
  // space.
  bool run(std::vector<std::string> args) {
    support::ProcessOptions o;
    o.argv = {openssl_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_;
    auto r = support::Run(o, 30s);
    if (r.status != 0) why_ = "openssl failed: " + r.output;
    return r.status == 0;
  }
  // Makes a new key with a signing request, then has the CA sign the request. Validity starts at
  // the moment of signing: with days "1" the certificate is good for 24 hours from now, which is
  // what the clock offsets of -24h and 49h in the tests rely on. Each leaf has its own key, so the
  // key of "short" never fits the certificate of "long".
  bool leaf(const std::string& name, const std::string& days) {
    return run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr"}) &&
           run({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", days, "-out", name + ".pem"});
  }
  std::string dir_, openssl_, why_;
  bool ok_ = false;
};

// Dials answered as a case says, or, for the driver manager, by the real probe.
class TableDialer final : public check::Dialer {
 public:
  // When true, the driver manager dial goes over a real connection and the canned answer in
  // manager is not used.
  bool realManager = false;
  utils::Result<std::string> manager = std::string("SERVING");
  utils::Result<std::string> bus = std::string("mqtt 127.0.0.1:1883 accepted the connection");
  // Empty means that each gateway accepts; once set, every gateway of the call fails with this
  // error.
  std::optional<utils::Error> gatewayError;
  // Adds up over all calls and is never reset, so a test compares the count before and after a
  // Run.
  size_t gatewayDials = 0;

  utils::Result<std::string> DriverManager(const drivergrpc::Config& cfg,
                                           const driver::Identity& id,
                                           std::chrono::milliseconds limit) override {
    if (realManager) return drivergrpc::Probe(cfg, id, limit);
    return manager;
  }
  utils::Result<std::string> Bus(const mq::Config&, std::chrono::milliseconds) override {
    return bus;
  }
  std::vector<utils::Result<void>> Gateways(const std::vector<check::Gateway>& gateways,
                                            std::chrono::milliseconds limit) override {
    // Counts gateways, not calls, so a call with an empty list adds nothing.
    gatewayDials += gateways.size();
    std::vector<utils::Result<void>> out;
    for (const auto& g : gateways) {
      // The dialer relies on the check to have brought each gateway's own connect timeout within
      // the limit before it hands the list over; the fixture's start reader leaves that timeout at
      // its default.
      EXPECT_LE(g.options.connectTimeout, limit);
      if (gatewayError) {
        out.push_back(std::unexpected(*gatewayError));
      } else {
        out.push_back({});
      }
    }
    // One result for each gateway, in the order given, since the results carry no name of their
    // own to match them by.
    return out;
  }
};

// The fixture keeps a working configuration in values_ and a scripted set of peers in dialer_. Run
// writes the values to a real file, takes them through the program's loader and hands the result
// to check::Check; Lines, Errors and Status are three views of the findings that come back.
class CheckTest : public ::testing::Test {
 protected:
  // Sets a password for both MQTT and RabbitMQ although only MQTT is in use, so a test can change
  // mq.type alone and still have a full configuration. The metrics port is one that was free a
  // moment ago; nothing holds it, as the check itself tries to listen there.
  void SetUp() override {
    dir_ = support::MakeTempDir("ravo-check");
    fs::create_directories(dir_ + "/etc");
    // A configuration a start takes: every key written flat, as "mq.mqtt.host: ...".
    values_ = {
        {"serviceId", "svc1"},
        {"driver.id", "ravo"},
        {"driver.name", "ravo"},
        {"driverGrpc.host", "127.0.0.1"},
        {"mq.type", "mqtt"},
        {"mq.mqtt.host", "127.0.0.1"},
        {"mq.mqtt.password", kMqttPassword},
        {"mq.rabbit.password", kRabbitPassword},
        {"mq.spool.dir", dir_ + "/spool"},
        {"mq.spool.maxBytes", "1048576"},
        {"metrics.port", std::to_string(support::FreePort())},
    };
    // A pointer to the member, so what a test changes in dialer_ later on counts from its next
    // Run.
    opts_.dialer = &dialer_;
    // Stands in for the reader of start configurations. The exact text "gateways" gives one
    // gateway, and any other text is refused, which is how a case gets a start file that exists
    // but cannot be read as one. The TLS settings are passed on into the gateway's options.
    opts_.readStart =
        [](std::string_view text,
           const utils::TlsConfig& tls) -> utils::Result<std::vector<check::Gateway>> {
      if (text != "gateways") return utils::Fail("not a start configuration");
      check::Gateway g{"10.0.0.7:1883/GW02", {}};
      g.options.host = "10.0.0.7";
      g.options.port = 1883;
      g.options.username = "gw";
      g.options.password = kGatewayPassword;
      g.options.tls = tls;
      return std::vector<check::Gateway>{g};
    };
  }
  void TearDown() override { support::RemoveAll(dir_); }

  // Checks the configuration with `changes` (an empty value removes the key), the arguments and
  // the environment.
  std::vector<Finding> Run(const Values& changes, std::vector<std::string> args = {},
                           const std::map<std::string, std::string>& env = {}) {
    // Works on a copy, so the changes of one case do not reach the next. A change that should last
    // over several runs has to be made in values_ itself.
    Values v = values_;
    for (const auto& [k, val] : changes) {
      if (val.empty()) {
        v.erase(k);
      } else {
        v[k] = val;
      }
    }
    std::ofstream file(dir_ + "/etc/config.yaml", std::ios::trunc);
    // Single quotes keep YAML from giving a special meaning to characters in a value, such as the
    // colon or a leading dash in "-1s". A value must therefore not hold a single quote itself.
    for (const auto& [k, val] : v) file << k << ": '" << val << "'\n";
    // Closed by hand because the loader reads the file two lines down; without this the text could
    // still sit in the stream's buffer.
    file.close();
    // The fixed arguments go in front, so those of the case follow them.
    args.insert(args.begin(), {"--check", "--config", dir_ + "/etc/"});
    return check::Check(settings::LoadConfig(args, env, settings::RealFileSystem{}), opts_);
  }

  // Gives the text as a user would see it. An expected string that ends in "\n" thus also pins the
  // end of its line.
  static std::string Lines(const std::vector<Finding>& findings) {
    std::string out;
    for (const Finding& f : findings) out += check::FormatFinding(f) + "\n";
    return out;
  }
  // Keeps the order of the findings and drops the Ok and Warn ones, so a test can count errors
  // whatever else was reported.
  static std::vector<Finding> Errors(const std::vector<Finding>& findings) {
    std::vector<Finding> out;
    for (const Finding& f : findings)
      if (f.level == Level::Error) out.push_back(f);
    return out;
  }
  // Takes the exit status from the same function that prints the findings, with the text sent to
  // /dev/null. The tests expect 1 as soon as there is an error and 0 when there are only ok and
  // warn lines.
  static int Status(const std::vector<Finding>& findings) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    int status = check::Print(findings, sink);
    std::fclose(sink);
    return status;
  }

  std::string dir_;
  // Flat keys in a map: a change with the same key replaces the value instead of writing the key
  // twice.
  Values values_;
  TableDialer dialer_;
  check::Options opts_;
};

TEST_F(CheckTest, AConfigurationAStartTakesHasNoError) {
  auto findings = Run({});
  EXPECT_EQ(Status(findings), 0) << Lines(findings);
  EXPECT_THAT(Lines(findings), testing::HasSubstr("ok    settings: " + dir_ +
                                                  "/etc/config.yaml: every value within its "
                                                  "range\n"));
  EXPECT_THAT(Lines(findings),
              testing::HasSubstr("ok    mq.spool.dir: " + dir_ + "/spool does not exist yet"));
  EXPECT_THAT(Lines(findings), testing::HasSubstr("ok    metrics.port: 127.0.0.1:"));
  // A check makes nothing: the spool directory is still to be made by a start.
  EXPECT_FALSE(fs::exists(dir_ + "/spool"));
}

TEST_F(CheckTest, EachBrokenConfigurationGivesItsOneErrorLine) {
  Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  // A regular file where a path needs a directory. Unlike a directory without write permission,
  // this also fails when the tests run as root.
  const std::string notADir = dir_ + "/file";
  std::ofstream(notADir) << "x";
  // The socket stays open until the table is done, so the case "metrics port in use" finds the
  // address taken.
  const auto [heldFd, heldPort] = support::ListenOnFreePort();
  ASSERT_GE(heldFd, 0);
  const std::string tls = "driverGrpc.tls.";
  // A set of TLS settings with nothing wrong in it: the certificate and key belong together and
  // both certificates last ten years. Each case built on it breaks one part, so the error can only
  // come from that part.
  const Values clientTls = {{tls + "enable", "true"},
                            {tls + "caFile", certs.File("ca.pem")},
                            {tls + "certFile", certs.File("long.pem")},
                            {tls + "keyFile", certs.File("long.key")}};
  // Takes base by value, so clientTls itself stays whole for the next case; where both have a key,
  // the one from more wins.
  auto with = [](Values base, const Values& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  // The key has to match in full, while cause is only a part of the message. The two last members
  // have defaults, so most cases leave them out; a case that sets the clock must give empty args
  // first.
  struct Case {
    std::string name;
    Values set;
    std::string key, cause;
    std::vector<std::string> args = {};
    // With 49h the one-day certificate is a day past its end, while the ten-year ones are still
    // good.
    std::chrono::hours later{0};  // the check's clock ahead of the real one
  };
  // Many values lie one step outside their range, so that a limit moved by one shows up: 65536
  // follows the highest port 65535, 2147483648 follows 2147483647, and 630720001 follows
  // 630720000.
  const std::vector<Case> cases = {
      // Every range the loader holds, and a value of the wrong type.
      {"pause", {{"driverGrpc.waitTime", "0s"}}, "driverGrpc.waitTime", "\"0s\" is not a duration"},
      {"call limit",
       {{"driverGrpc.health.requestTime", "0s"}},
       "driverGrpc.health.requestTime",
       "is not a duration from 1ns"},
      {"dial limit", {{"driverGrpc.timeout", "-1s"}}, "driverGrpc.timeout", "is not a duration"},
      {"publication limit", {{"mq.timeout", "0s"}}, "mq.timeout", "is not a duration"},
      {"manager port", {{"driverGrpc.port", "0"}}, "driverGrpc.port", "is not a port"},
      {"bus port", {{"mq.mqtt.port", "65536"}}, "mq.mqtt.port", "is not a port"},
      {"rabbit port", {{"mq.rabbit.port", "0"}}, "mq.rabbit.port", "is not a port"},
      {"message size", {{"driverGrpc.limit", "2049"}}, "driverGrpc.limit", "size in MiB"},
      {"retries",
       {{"driverGrpc.health.retry", "630720001"}},
       "driverGrpc.health.retry",
       "a count of 630720000 or less"},
      {"log age", {{"log.maxAge", "-1"}}, "log.maxAge", "a number of days"},
      {"keep-alive", {{"mq.mqtt.keepAlive", "65536"}}, "mq.mqtt.keepAlive", "number of seconds"},
      {"connect limit",
       {{"mq.mqtt.connectTimeout", "2147484"}},
       "mq.mqtt.connectTimeout",
       "number of seconds"},
      {"offline buffer",
       {{"mq.mqtt.maxBuffered", "2147483648"}},
       "mq.mqtt.maxBuffered",
       "an integer of 2147483647 or less"},
      {"flow count", {{"mq.maxInFlight", "1"}}, "mq.maxInFlight", "number of publications"},
      {"flow bytes", {{"mq.maxInFlightBytes", "1"}}, "mq.maxInFlightBytes", "number of bytes"},
      {"spool bound", {{"mq.spool.maxBytes", "1"}}, "mq.spool.maxBytes", "number of bytes"},
      {"replay rate", {{"mq.spool.replayRate", "0"}}, "mq.spool.replayRate", "per second"},
      {"sync", {{"mq.spool.sync", "sometimes"}}, "mq.spool.sync", "none, interval or always"},
      {"when full", {{"mq.spool.whenFull", "block"}}, "mq.spool.whenFull", "dropOldest or refuse"},
      {"report size", {{"gateway.maxPayload", "0"}}, "gateway.maxPayload", "number of bytes"},
      {"staleness", {{"gateway.staleAfter", "-1s"}}, "gateway.staleAfter", "is not a duration"},
      {"kafka requests",
       {{"mq.kafka.maxOpenRequests", "-1"}},
       "mq.kafka.maxOpenRequests",
       "an integer from 0"},
      // A refused port is not tried in its default's place.
      {"metrics port", {{"metrics.port", "0"}}, "metrics.port", "is not a port"},
      {"pprof port", {{"pprof.port", "http"}}, "pprof.port", "is not a port"},
      {"not a number", {{"driverGrpc.port", "abc"}}, "driverGrpc.port", "is not an integer"},
      // What a start refuses after the loader.
      {"no service id", {{"serviceId", ""}}, "serviceId", "服务id不能为空"},
      {"no driver name", {{"driver.name", ""}}, "driver.name", "驱动id或name不能为空"},
      {"bus kind", {{"mq.type", "amqp"}}, "mq.type", "\"amqp\" is not mqtt, rabbit or kafka"},
      {"protocol",
       {{"mq.mqtt.protocolVersion", "6"}},
       "mq.mqtt.protocolVersion",
       "6 is not 0, 3, 4 or 5"},
      {"kafka version",
       {{"mq.type", "kafka"}, {"mq.kafka.version", "two"}},
       "mq.kafka.version",
       "two"},
      // TLS files.
      {"missing certificate", with(clientTls, {{tls + "certFile", dir_ + "/none.pem"}}),
       "driverGrpc.tls.certFile", "is not a readable file"},
      {"TLS without a CA", {{"mq.mqtt.tls.enable", "true"}}, "mq.mqtt.tls", "caFile is empty"},
      {"expired certificate",
       with(clientTls, {{tls + "certFile", certs.File("short.pem")},
                        {tls + "keyFile", certs.File("short.key")}}),
       "driverGrpc.tls.certFile",
       "/CN=short expired on",
       {},
       49h},
      {"expired CA",
       with(clientTls, {{tls + "caFile", certs.File("short.pem")}}),
       "driverGrpc.tls.caFile",
       "1 certificate, none usable: /CN=short expired on",
       {},
       49h},
      {"CA not PEM", with(clientTls, {{tls + "caFile", certs.File("not.pem")}}),
       "driverGrpc.tls.caFile", "holds no PEM certificate"},
      {"key of another certificate", with(clientTls, {{tls + "keyFile", certs.File("short.key")}}),
       "driverGrpc.tls.keyFile", "is not the key of"},
      {"gateway TLS files checked",
       {{"gateway.tls.enable", "true"}, {"gateway.tls.caFile", certs.File("not.pem")}},
       "gateway.tls.caFile",
       "holds no PEM certificate"},
      // Directories and ports.
      {"spool in a file",
       {{"mq.spool.dir", notADir + "/spool"}},
       "mq.spool.dir",
       notADir + " is not a directory"},
      {"log in a file",
       {{"log.output", "file"}, {"log.outputFile", notADir + "/x/driver.log"}},
       "log.outputFile",
       "is not a directory"},
      {"metrics port in use",
       {{"metrics.port", std::to_string(heldPort)}},
       "metrics.port",
       fmt::format("cannot listen on 127.0.0.1:{}: Address already in use", heldPort)},
      {"pprof on the metrics port",
       {{"pprof.enable", "true"}, {"pprof.port", values_["metrics.port"]}},
       "pprof.port",
       "is metrics.port too"},
      // The start configuration.
      {"start file missing", {}, "start", "cannot read the file", {"--start", dir_ + "/none"}},
      {"start file not read",
       {},
       "start",
       "not a start configuration",
       {"--start", dir_ + "/etc/config.yaml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since opts_ lives through the whole loop and the offset of an expiry
    // case would otherwise carry over to the cases after it.
    opts_.now = std::chrono::system_clock::now() + c.later;
    auto findings = Run(c.set, c.args);
    auto errors = Errors(findings);
    EXPECT_EQ(Status(findings), 1);
    // Exactly one: a bad value must not lead to a second complaint further on, for example from
    // trying to listen on a port already refused. The check also guards the access to errors[0]
    // below.
    ASSERT_EQ(errors.size(), 1u) << Lines(findings);
    EXPECT_EQ(errors[0].key, c.key) << Lines(findings);
    EXPECT_THAT(errors[0].cause, testing::HasSubstr(c.cause)) << Lines(findings);
  }
  ::close(heldFd);
}

// Three bad values in different sections have to come out of a single run, so the check does not
// stop at the first. The port 70000 is refused even though metrics are turned off. The order of
// the errors is left open, but an extra or repeated one fails the test.
TEST_F(CheckTest, EveryRefusedValueAtOnce) {
  auto findings = Run({{"driverGrpc.waitTime", "0s"},
                       {"mq.spool.sync", "sometimes"},
                       {"metrics.port", "70000"},
                       {"metrics.enable", "false"}});
  std::vector<std::string> keys;
  for (const Finding& f : Errors(findings)) keys.push_back(f.key);
  EXPECT_THAT(
      keys, testing::UnorderedElementsAre("driverGrpc.waitTime", "mq.spool.sync", "metrics.port"));
  EXPECT_EQ(Status(findings), 1);
}

TEST_F(CheckTest, WarningsLeaveTheStatusAtZero) {
  Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  struct Case {
    std::string name;
    Values set;
    std::string key, cause;
  };
  // The one-day certificate has a little under 24 hours left, which is 0 whole days. The spool
  // bound 1125899906842624 is 2^50 bytes, or 1.0 PiB; the spool does not exist yet, so 0 B are
  // taken off. That case needs a disk with less than this free.
  const std::vector<Case> cases = {
      {"certificate ending soon",
       {{"mq.mqtt.tls.enable", "true"},
        {"mq.mqtt.tls.caFile", certs.File("ca.pem")},
        {"mq.mqtt.tls.certFile", certs.File("short.pem")},
        {"mq.mqtt.tls.keyFile", certs.File("short.key")}},
       "mq.mqtt.tls.certFile",
       "(in 0 days)"},
      {"no bus password", {{"mq.mqtt.password", ""}}, "mq.mqtt.password", "empty"},
      {"log file without a name",
       {{"log.output", "file"}},
       "log.outputFile",
       "the log goes to the standard output"},
      {"spool bound beyond the disk",
       {{"mq.spool.maxBytes", "1125899906842624"}},
       "mq.spool.dir",
       "needs 1.0 PiB (mq.spool.maxBytes 1.0 PiB less the 0 B held)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no time set, the check has to use the present one; under any clock far from it the
    // one-day certificate would be an error and not a warning.
    opts_.now = {};
    auto findings = Run(c.set);
    EXPECT_EQ(Status(findings), 0) << Lines(findings);
    EXPECT_THAT(Lines(findings), testing::HasSubstr(fmt::format("warn  {}: ", c.key)));
    EXPECT_THAT(Lines(findings), testing::HasSubstr(c.cause)) << Lines(findings);
  }
  // The same certificate, a client key that matches and a CA for years: nothing to say.
  auto fine = Run({{"mq.mqtt.tls.enable", "true"},
                   {"mq.mqtt.tls.caFile", certs.File("ca.pem")},
                   {"mq.mqtt.tls.certFile", certs.File("long.pem")},
                   {"mq.mqtt.tls.keyFile", certs.File("long.key")}});
  EXPECT_EQ(Status(fine), 0);
  EXPECT_THAT(Lines(fine), testing::HasSubstr("ok    mq.mqtt.tls.caFile: " + certs.File("ca.pem") +
                                              ": 1 certificate, valid"));
  EXPECT_THAT(Lines(fine), testing::HasSubstr("ok    mq.mqtt.tls.keyFile: " +
                                              certs.File("long.key") + " is the key of"));
}

TEST_F(CheckTest, ASpoolAnotherProcessHoldsIsAnError) {
  const std::string spool = dir_ + "/spool";
  fs::create_directories(spool);
  // A segment of 4096 bytes, which the check has to report as the 4.0 KiB held.
  std::ofstream(spool + "/00000000000000000001.seg") << std::string(4096, 'x');
  // flock belongs to the open file description, so a second open of the same file meets the lock
  // even within one process. That lets the test play the other process.
  const int fd = ::open((spool + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto findings = Run({});
  auto errors = Errors(findings);
  ASSERT_EQ(errors.size(), 1u) << Lines(findings);
  // Compared in full, because the cause quotes the message a start ends with, and a user may look
  // for exactly that text.
  EXPECT_EQ(errors[0].cause, spool +
                                 " is in use by another process: a start ends with \"spool 目录 " +
                                 spool + " 正被另一个进程使用\" (one directory per instance)");
  // What the spool holds counts against its bound.
  EXPECT_THAT(Lines(findings), testing::HasSubstr("less the 4.0 KiB held"));
  ::close(fd);
  // Closing the only descriptor released the lock, but the lock file is still there. The status 0
  // shows that the lock counts and not the presence of the file.
  EXPECT_EQ(Status(Run({})), 0);
}

TEST_F(CheckTest, DialsTheManagerTheBusAndEveryGateway) {
  fakes::FakeDriverManager dm;
  // The manager's dial goes to the in-process server, so its port and the request it receives are
  // real; the bus and the gateways are still answered from the table.
  dialer_.realManager = true;
  std::ofstream(dir_ + "/start.json") << "gateways";
  const Values at = {{"driverGrpc.port", std::to_string(dm.Port())}};
  const std::vector<std::string> args = {"--connect", "--start", dir_ + "/start.json"};

  auto findings = Run(at, args);
  EXPECT_EQ(Status(findings), 0) << Lines(findings);
  EXPECT_THAT(
      Lines(findings),
      testing::HasSubstr(fmt::format(
          "ok    driverGrpc: 127.0.0.1:{} answered the health call: SERVING\n", dm.Port())));
  EXPECT_THAT(Lines(findings), testing::HasSubstr("ok    mq.mqtt: mqtt 127.0.0.1:1883 accepted"));
  EXPECT_THAT(Lines(findings), testing::HasSubstr(fmt::format(
                                   "ok    start: {}/start.json: 1 gateway broker\n", dir_)));
  EXPECT_THAT(Lines(findings),
              testing::HasSubstr("ok    gateway 10.0.0.7:1883/GW02: the broker accepted the "
                                 "connection\n"));
  // Waits for the server to have recorded the call before front() is read. The service asked for
  // must be the serviceId of the configuration.
  ASSERT_TRUE(dm.WaitHealth(1, 5s));
  EXPECT_EQ(dm.HealthRequests().front().request.service(), "svc1");
  // Without --connect nothing is dialled.
  const size_t dials = dialer_.gatewayDials;
  // The start file is still given, so gateways are known to the check, yet neither the gateway
  // count nor the manager's list of requests may grow.
  EXPECT_EQ(Status(Run(at, {"--start", dir_ + "/start.json"})), 0);
  EXPECT_EQ(dialer_.gatewayDials, dials);
  EXPECT_EQ(dm.HealthRequests().size(), 1u);

  // A manager that refuses the connection, one that does not know the service, a bus and a
  // gateway broker that cannot be reached: each is its one error line.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string key, cause;
  };
  // A port that was just free and on which nothing listens, so a connection to it is refused at
  // once.
  const int closed = support::FreePort();
  const std::vector<Case> cases = {
      {"manager refuses", [&] { values_["driverGrpc.port"] = std::to_string(closed); },
       "driverGrpc", "Connection refused"},
      {"unknown service",
       [&] {
         // Here the call itself succeeds and only the status in the reply is bad. The check has to
         // treat that as an error too, and name the service.
         dm.SetDefaultHealth(fakes::FakeDriverManager::HealthReply::Status(
             driver::HealthCheckResponse::SERVICE_UNKNOWN));
       },
       "driverGrpc", "does not know service svc1 (SERVICE_UNKNOWN)"},
      {"bus away", [&] { dialer_.bus = utils::Fail("mqtt 127.0.0.1:1883: Connection refused"); },
       "mq.mqtt", "Connection refused"},
      {"gateway away", [&] { dialer_.gatewayError = utils::Error("Connection refused"); },
       "gateway 10.0.0.7:1883/GW02", "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts all the peers back in working order before the case breaks one. Otherwise the fault of
    // the case before would still be there and give a second error. The port is reset in values_
    // because the first case changes it there, not through Run's argument.
    values_["driverGrpc.port"] = std::to_string(dm.Port());
    dm.SetDefaultHealth(fakes::FakeDriverManager::HealthReply::Serving());
    dialer_.bus = std::string("mqtt 127.0.0.1:1883 accepted the connection");
    dialer_.gatewayError.reset();
    c.arrange();
    auto broken = Run({}, args);
    auto errors = Errors(broken);
    EXPECT_EQ(Status(broken), 1);
    ASSERT_EQ(errors.size(), 1u) << Lines(broken);
    EXPECT_EQ(errors[0].key, c.key);
    EXPECT_THAT(errors[0].cause, testing::HasSubstr(c.cause));
  }
}

TEST_F(CheckTest, NoPasswordInAnyLine) {
  // Every source of a password, and peers whose errors repeat what they were given.
  dialer_.manager = utils::Fail(fmt::format("refused {} and {}", kMqttPassword, kRabbitPassword));
  dialer_.bus = utils::Fail(fmt::format("bad password {}", kMqttPassword));
  dialer_.gatewayError = utils::Error(fmt::format("bad password {}", kGatewayPassword));
  std::ofstream(dir_ + "/start.json") << "gateways";
  const std::vector<std::string> args = {"--connect", "--start", dir_ + "/start.json"};
  std::string all;
  // The sets bring passwords into other places than their own setting: into a path, and into a
  // port, where the refusal of the value may quote it. The password has to be hidden there as
  // well, because it is the value of a password setting elsewhere in the same configuration.
  for (const Values& set : {Values{}, Values{{"mq.type", "rabbit"}},
                            Values{{"mq.spool.dir", dir_ + "/" + kMqttPassword}},
                            Values{{"mq.mqtt.port", kRabbitPassword}}}) {
    all += Lines(Run(set, args));
  }
  // The environment gives a different password from the file, and the peers repeat the one from
  // the environment. Masking only what the file holds would let it through.
  all += Lines(
      Run({{"mq.mqtt.password", "in-the-file"}}, args, {{"MQ.MQTT.PASSWORD", kMqttPassword}}));
  // Shows that something was masked; without this the search below would also pass if no line had
  // repeated a password at all.
  EXPECT_THAT(all, testing::HasSubstr("******"));
  for (const char* secret : {kMqttPassword, kRabbitPassword, kGatewayPassword}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

TEST_F(CheckTest, AShortPasswordIsMaskedWhereItStandsAndNowhereElse) {
  // A one-letter password must still be hidden where a peer repeats it, but must not garble the
  // keys and paths that happen to hold that letter.
  dialer_.bus = utils::Fail("amqp://admin:x@127.0.0.1:5672 refused x");
  // The bus error has the password "x" twice, between ':' and '@' in the address and as a word of
  // its own. Both have to become ******, while the x inside "maxBytes" has to stay.
  const std::string lines = Lines(Run({{"mq.mqtt.password", "x"}}, {"--connect"}));
  EXPECT_THAT(lines, testing::HasSubstr("admin:******@127.0.0.1"));
  EXPECT_THAT(lines, testing::HasSubstr("refused ******"));
  EXPECT_THAT(lines, testing::HasSubstr("maxBytes"));
  // An x right after a mask would mean that a replacement cut into a longer word or left part of
  // the password behind.
  EXPECT_EQ(lines.find("*x"), std::string::npos) << lines;
}

TEST(CheckTlsFiles, DatesAgainstTheClock) {
  Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  // No CA file is named, so the findings are the certificate's and its key's alone.
  const utils::TlsConfig tls{
      .Enable = true, .CertFile = certs.File("short.pem"), .KeyFile = certs.File("short.key")};
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::hours at;
    Level level;
    std::string cause;
  };
  // The certificate was made just now for one day: 24 hours ago it was not valid yet, now it is in
  // its last day, and in 49 hours it is past its end.
  const std::vector<Case> cases = {
      {-24h, Level::Error, "/CN=short not valid before "},
      {0h, Level::Warn, "/CN=short expires on "},
      {49h, Level::Error, "/CN=short expired on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    // The last argument is the warning window. 14 days are 336 hours, so the 24 hours left at
    // offset 0 fall within it.
    auto findings = check::CheckTlsFiles("gateway.tls", tls, now + c.at, 14 * 24h);
    ASSERT_EQ(findings.size(), 2u);  // the certificate and its key
    EXPECT_EQ(findings[0].key, "gateway.tls.certFile");
    EXPECT_EQ(findings[0].level, c.level);
    EXPECT_THAT(findings[0].cause, testing::HasSubstr(c.cause));
    // Whether the key fits the certificate does not depend on the clock, so the key stays Ok even
    // where the certificate is an error.
    EXPECT_EQ(findings[1].level, Level::Ok);
  }
  // Far from its end, a certificate is fine; the warning starts 14 days before it.
  auto later = check::CheckTlsFiles("gateway.tls", tls, now, 1h);
  // The same certificate at the same time as the Warn case: some 24 hours left lie outside a
  // window of one hour.
  EXPECT_EQ(later[0].level, Level::Ok) << later[0].cause;
}

TEST(FormatFinding, OneLinePerFinding) {
  // The level is padded to five characters and followed by a space, so the keys line up under each
  // other.
  EXPECT_EQ(check::FormatFinding({Level::Ok, "a.b", "fine"}), "ok    a.b: fine");
  EXPECT_EQ(check::FormatFinding({Level::Warn, "a.b", "soon"}), "warn  a.b: soon");
  // The line feed and the carriage return each become a space, hence the one at the end. A peer's
  // message of several lines thus stays one line of the report.
  EXPECT_EQ(check::FormatFinding({Level::Error, "a.b", "two\nlines\r"}), "error a.b: two lines ");
  // Below 1024 the plain count is shown; from there on it is divided by 1024 per unit and given
  // with one decimal, as in 1536 / 1024 = 1.5.
  EXPECT_EQ(check::Bytes(1023), "1023 B");
  EXPECT_EQ(check::Bytes(1536), "1.5 KiB");
  EXPECT_EQ(check::Bytes(uint64_t{1} << 30), "1.0 GiB");
}

}  // namespace
