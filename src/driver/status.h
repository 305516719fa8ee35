// The process as the health endpoints and the status page show it: a snapshot of plain values
// that each part fills with what only it knows (the link its streams, the bus its connection and
// spool, the gateway driver its sessions) and the metrics listener renders.
//
//   driver::Status s;
//   s.link = {client.Linked().on, client.Linked().sinceMs};
//   s.gateways = ravoDriver.Gateways();
//   bool ready = s.Ready();
//
// Reading a part's figures never waits for the event loop: the listener must answer while the
// loop is wedged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/identity.h"

namespace driver {

// One readiness check: its state and since when (wall-clock ms since 1970; 0: unknown).
struct Check {
  bool ok = false;
  int64_t sinceMs = 0;
};

// One gateway session of the start configuration, read from its metrics.
struct GatewayStatus {
  std::string broker;  // "host:port"
  std::string sn;      // the gateway's serial number, as the configuration names it
  bool connected = false;
  bool stale = false;
  // Seconds since the last report; nullopt before the first one.
  std::optional<double> lastReportAge;
  uint64_t reports = 0;
  uint64_t points = 0;
  std::vector<std::pair<std::string, uint64_t>> dropped;  // by reason, in a fixed order
};

// The spool's figures (with mq.spool.dir).
struct SpoolFigures {
  bool accepts = false;  // it takes what the bus cannot
  uint64_t bytes = 0;
  uint64_t messages = 0;
  int64_t oldestMs = 0;  // append time of the oldest record, 0 when empty
  uint64_t spooled = 0, replayed = 0, delivered = 0, dropped = 0, refused = 0;
};

struct Status {
  Identity identity;
  std::string version;
  Check config;  // a start configuration has been applied
  Check link;    // every request stream to the driver manager open
  std::string busKind;
  Check bus;  // the bus connected
  std::optional<SpoolFigures> spool;
  std::vector<GatewayStatus> gateways;

  // The bus can take publications: connected, or a spool that accepts them.
  bool BusOk() const { return bus.ok || (spool && spool->accepts); }
  // Every session connected (none: true).
  bool GatewaysOk() const {
    for (const auto& g : gateways) {
      if (!g.connected) return false;
    }
    return true;
  }
  bool Ready() const { return config.ok && link.ok && BusOk() && GatewaysOk(); }
};

}  // namespace driver
