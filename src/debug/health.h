// The health endpoints and the status page of the metrics listener, as texts made from a
// driver::Status snapshot (the listener serves them: metrics_server.h).
//
//   GET /livez   200 {"status":"alive","checks":{"loop":{"ok":true,"lastRoundSeconds":0.2}}}
//                503 once the event loop has not completed a round for health.loopStallAfter
//   GET /readyz  200 {"status":"ready","checks":{"config":{"ok":true,"since":"..."},
//                      "link":{...},"bus":{...},"gateways":{"ok":true,"down":[]}}}
//                503 {"status":"not ready",...} when any check fails
//   GET /status  one HTML page for the person at the console
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "driver/status.h"
#include "utils/duration.h"

namespace debug {

// Settings block `health`.
struct HealthConfig {
  // A loop that has not completed a round for this long answers /livez with 503.
  utils::Duration LoopStallAfter = std::chrono::seconds(10);
};

// What the endpoints read. Both functions run on a listener thread and must not wait for the
// event loop; either may be null (then /livez has no loop to check, /readyz and /status are not
// served).
struct HealthSources {
  // The start of the event loop's last completed round (mqtt::Loop::LastRound).
  std::function<std::chrono::steady_clock::time_point()> loopRound;
  std::function<driver::Status()> status;
  HealthConfig config;
};

// The body of /livez for a loop whose last round began `age` ago; `alive` tells the status code.
std::string LivezBody(std::chrono::steady_clock::duration age, const HealthConfig& cfg,
                      bool& alive);

// The body of /readyz; the status code is 200 when s.Ready().
std::string ReadyzBody(const driver::Status& s);

// The status page at `nowMs` (wall-clock ms since 1970): identity, link, bus, spool and a table
// of the gateway sessions, disconnected and stale ones first. Every text from outside is
// escaped; the page has no script and no outside asset, and reloads itself every 10 s.
std::string StatusPage(const driver::Status& s, int64_t nowMs);

// `text` with &, <, >, " and ' written as character references.
std::string HtmlEscape(std::string_view text);

}  // namespace debug
