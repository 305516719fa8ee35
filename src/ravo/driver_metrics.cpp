/*
 * Builds the metric blocks that gateway sessions and commands count through. Each Make registers
 * its families in the given registry, resolves the labelled series once and keeps shared pointers
 * to them, so later counting needs no lookup by label. The per-reason counters sit in arrays
 * indexed by the enum value, which ties the order of the reason strings to the order of the
 * enumerators.
 */
#include "ravo/driver_metrics.h"

namespace service {

std::unique_ptr<GatewayMetrics> GatewayMetrics::Make(metrics::Registry& reg,
                                                     const std::string& broker,
                                                     const std::string& sn,
                                                     std::function<double()> idleSeconds) {
  auto m = std::make_unique<GatewayMetrics>();
  // RavoDriver::Gateways finds a session by comparing these two strings with its group's "ip:port"
  // and serial number; a broker written in another form would leave that row shown as not
  // connected.
  m->broker = broker;
  m->sn = sn;
  const std::vector<std::string> labels = {"broker", "sn"};
  m->connected = reg.Gauges("ravo_gateway_connected",
                            "1 while the session to the gateway broker is connected.", labels)
                     .Add({broker, sn});
  m->stale = reg.Gauges("ravo_gateway_stale",
                        "1 while the gateway has sent no report for longer than "
                        "gateway.staleAfter.",
                        labels)
                 .Add({broker, sn});
  // A gauge of its own per session (not shared by label values): its function belongs to the
  // session.
  m->idle = std::make_shared<metrics::Gauge>();
  // Set before Adopt, so the registry never holds this gauge without its function. Gateways also
  // reads it, on its caller's thread, so the function must not rely on the loop thread.
  m->idle->SetFunc(std::move(idleSeconds));
  m->idle = reg.Gauges("ravo_gateway_seconds_since_last_report",
                       "Seconds since the gateway's last report (since the session was made "
                       "before the first one).",
                       labels)
                .Adopt({broker, sn}, m->idle);
  m->reports = reg.Counters("ravo_gateway_reports_received_total",
                            "Reports received from the gateway.", labels)
                   .Add({broker, sn});
  m->points = reg.Counters("ravo_gateway_points_published_total",
                           "Points of the gateway's reports handed to the bus.", labels)
                  .Add({broker, sn});
  auto& dropped = reg.Counters("ravo_gateway_reports_dropped_total",
                               "Reports, or parts of them, that gave no points, by reason.",
                               {"broker", "sn", "reason"});
  // The index is the Drop value: Drop::NoDevice is 3, so dropped[3] carries the reason
  // "no_device".
  for (size_t i = 0; i < kDropReasons.size(); ++i)
    m->dropped[i] = dropped.Add({broker, sn, kDropReasons[i]});
  return m;
}

std::unique_ptr<CommandMetrics> CommandMetrics::Make(metrics::Registry& reg) {
  auto m = std::make_unique<CommandMetrics>();
  m->sent = reg.Counters("ravo_commands_sent_total",
                         "Commands whose every write request the gateway broker acknowledged.", {})
                .Add({});
  auto& failed =
      reg.Counters("ravo_commands_failed_total", "Commands that failed, by reason.", {"reason"});
  // Must follow the order of CommandFailure, for example Lost is 3 and reasons[3] is "lost". An
  // enumerator added without its string would leave a null pointer here, which the compiler
  // accepts.
  static constexpr std::array<const char*, size_t(CommandFailure::Count)> reasons = {
      "invalid", "no_device", "connect", "lost", "deadline", "canceled", "publish"};
  for (size_t i = 0; i < reasons.size(); ++i) m->failed[i] = failed.Add({reasons[i]});
  m->duration = reg.Histograms("ravo_command_duration_seconds",
                               "Time from a command's arrival to its outcome.", {},
                               metrics::DurationBuckets())
                    .Add({});
  return m;
}

}  // namespace service
