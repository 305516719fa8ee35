/*
 * Runs a Prometheus server on a generated configuration and asks it for values over HTTP. The
 * constructor writes the configuration, picks a port, starts the server and waits up to 30 seconds
 * for that port to open. Query builds on Instant: it takes the JSON answer apart and returns the
 * first value as a number.
 */
#include "support/prometheus.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/ports.h"
#include "utils/json.h"

namespace support {

namespace {

// Prometheus durations: whole milliseconds are always accepted ("500ms", "1000ms").
std::string Duration(std::chrono::milliseconds d) { return fmt::format("{}ms", d.count()); }

}  // namespace

Prometheus::Prometheus(const std::string& target, std::chrono::milliseconds scrapeInterval) {
  const std::string bin = FindProgram({"prometheus"});
  if (bin.empty()) {
    why_ = "prometheus not found: scripts/setup-deps.sh installs it (Debian package prometheus)";
    return;
  }
  dir_ = MakeTempDir("prometheus");
  // {0} fills both the interval and the time-out, since Prometheus refuses a time-out longer than
  // the interval.
  std::ofstream(dir_ + "/prometheus.yml") << fmt::format(
      "global:\n  scrape_interval: {0}\n  scrape_timeout: {0}\n  evaluation_interval: {0}\n"
      "scrape_configs:\n  - job_name: ravo-driver\n    static_configs:\n"
      "      - targets: ['{1}']\n",
      Duration(scrapeInterval), target);
  port_ = FreePort();
  proc_ = Process::Start({.argv = {bin, "--config.file=" + dir_ + "/prometheus.yml",
                                   "--storage.tsdb.path=" + dir_ + "/data",
                                   fmt::format("--web.listen-address=127.0.0.1:{}", port_)},
                          .output = dir_ + "/prometheus.log"});
  if (proc_.Pid() < 0 || !WaitPort(port_, std::chrono::seconds(30))) {
    why_ = "prometheus did not start";
  }
}

Prometheus::~Prometheus() {
  // The server has to end before its directory is removed, as it writes there while it runs.
  proc_.Stop();
  if (!dir_.empty()) RemoveAll(dir_);
}

std::string Prometheus::Log() const {
  std::ifstream in(dir_ + "/prometheus.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Prometheus::Answer Prometheus::Instant(const std::string& query) const {
  httplib::Client http("127.0.0.1", port_);
  auto res = http.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  // No answer at all keeps the default status of -1; an HTTP error brings its own status and body.
  if (!res) return {};
  return {res->status, res->body};
}

double Prometheus::Query(const std::string& query) const {
  const Answer a = Instant(query);
  if (a.status != 200) return -1;
  auto doc = json::Parse(a.body);
  if (!doc) return -1;
  std::string_view v;
  // Each entry of an instant vector holds a pair such as [1700000000, "1"], with the sample as a
  // string after the timestamp. An empty result has no element 0, so the lookup fails and gives
  // -1.
  if ((*doc)["data"]["result"].at(0)["value"].at(1).get_string().get(v)) return -1;
  return std::strtod(std::string(v).c_str(), nullptr);
}

}  // namespace support
