// A private Prometheus server for tests: listens on 127.0.0.1 at a free port, scrapes one
// target at a short interval as job "ravo-driver", keeps its data in a directory of its own;
// stopped (and its files removed) with the object.
//
//   support::Prometheus prom("127.0.0.1:9471");
//   ASSERT_EQ(prom.Why(), "");
//   double v = prom.Query(R"(ravo_gateway_connected{sn="A1"})");
//   support::Prometheus::Answer a = prom.Instant("rate(ravo_bus_publications_total[5s])");
#pragma once

#include <chrono>
#include <string>

#include "support/process.h"

namespace support {

class Prometheus {
 public:
  explicit Prometheus(const std::string& target,
                      std::chrono::milliseconds scrapeInterval = std::chrono::seconds(1));
  ~Prometheus();
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // Empty when the server runs; otherwise why it does not.
  const std::string& Why() const { return why_; }
  std::string Log() const;

  // The HTTP answer of the query API (/api/v1/query) for `query` at the present time; status -1
  // when the server did not answer.
  struct Answer {
    int status = -1;
    std::string body;
  };
  Answer Instant(const std::string& query) const;
  // The value of the first series `query` gives, or -1.
  double Query(const std::string& query) const;

 private:
  std::string why_;
  std::string dir_;
  int port_ = -1;
  Process proc_;
};

}  // namespace support
