/*
 * Turns a snapshot of the driver's state into the two JSON health bodies and the HTML status page.
 * Each function builds its text from its arguments alone and keeps nothing between calls, so the
 * caller supplies the current time or the loop's age. The JSON bodies open and close their objects
 * by hand, so every Begin needs its End in the same order. The page escapes outside text as it is
 * placed, then joins ready-made pieces of markup.
 */
#include "debug/health.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "utils/json_write.h"
#include "utils/time.h"

namespace debug {

namespace {

std::string SinceText(int64_t ms) { return utils::FormatRFC3339(utils::Time::FromUnixMillis(ms)); }

// Writes into an object the caller has already opened and must close. A time of zero or less
// counts as unknown, and "since" is then left out.
void CheckFields(json::Writer& w, const driver::Check& c, bool since = true) {
  w.Key("ok");
  w.Bool(c.ok);
  if (since && c.sinceMs > 0) {
    w.Key("since");
    w.String(SinceText(c.sinceMs));
  }
}

// A duration for people: whole seconds below a minute, then minutes and seconds, ...
std::string Age(double seconds) {
  // Fractions are dropped, so 59.9 gives 59 s, and a negative age, as when the clock was set back,
  // gives 0. With 0.0 as the first argument of max a NaN also ends as 0, which keeps the integer
  // cast defined.
  const auto s = std::chrono::seconds(int64_t(std::max(0.0, std::floor(seconds))));
  return utils::FormatDuration(s);
}

// The leading space lets callers append the result directly to a state; an unknown time adds
// nothing. With sinceMs 1000 and nowMs 66000 the age is 65 s.
std::string AgeSince(int64_t sinceMs, int64_t nowMs) {
  if (sinceMs <= 0) return "";
  return fmt::format(" for {} (since {})", Age(double(nowMs - sinceMs) / 1000), SinceText(sinceMs));
}

// The order of the gateway table: disconnected, then stale, then the rest; by broker and serial
// number within each.
int Rank(const driver::GatewayStatus& g) { return !g.connected ? 0 : g.stale ? 1 : 2; }

// The class names must match those StatusPage writes. The text goes in as a format argument, not
// as a format string, so its braces need no doubling.
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.4em}"
    "table{border-collapse:collapse}th,td{border:1px solid #bbb;padding:.25em .6em;"
    "text-align:left}th{background:#eee}td.n{text-align:right}"
    ".bad{background:#f8d7da}.warn{background:#fff3cd}.good{background:#d4edda}";

}  // namespace

// One pass over the input, so the & of a reference just written is not escaped again: "a<b"
// becomes "a&lt;b". Text that is already escaped would be escaped twice, so call this once per
// value.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string LivezBody(std::chrono::steady_clock::duration age, const HealthConfig& cfg,
                      bool& alive) {
  // The limit itself counts as stalled: with 10 s, an age of 9.999 s is alive and 10 s is not.
  alive = age < cfg.LoopStallAfter;
  json::Writer w;
  w.BeginObject();
  w.Key("status");
  w.String(alive ? "alive" : "stalled");
  w.Key("checks");
  w.BeginObject();
  w.Key("loop");
  w.BeginObject();
  w.Key("ok");
  w.Bool(alive);
  w.Key("lastRoundSeconds");
  // Rounded to milliseconds for display only, after the verdict: 9.9996 s shows as 10 although
  // "ok" is still true under a 10 s limit.
  w.Double(std::round(std::chrono::duration<double>(age).count() * 1000) / 1000);
  w.Key("stallAfterSeconds");
  w.Double(std::chrono::duration<double>(cfg.LoopStallAfter).count());
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string ReadyzBody(const driver::Status& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("status");
  w.String(s.Ready() ? "ready" : "not ready");
  w.Key("checks");
  w.BeginObject();
  w.Key("config");
  w.BeginObject();
  // Until a configuration is applied its time is withheld, whatever sinceMs holds.
  CheckFields(w, s.config, s.config.ok);
  w.EndObject();
  w.Key("link");
  w.BeginObject();
  CheckFields(w, s.link);
  w.EndObject();
  w.Key("bus");
  w.BeginObject();
  // Written out instead of using CheckFields, because "ok" here is the verdict of BusOk() while
  // the bare connection state goes under "connected".
  w.Key("ok");
  w.Bool(s.BusOk());
  if (s.bus.sinceMs > 0) {
    w.Key("since");
    w.String(SinceText(s.bus.sinceMs));
  }
  w.Key("kind");
  w.String(s.busKind);
  w.Key("connected");
  w.Bool(s.bus.ok);
  if (s.spool) {
    w.Key("spoolAccepts");
    w.Bool(s.spool->accepts);
  }
  w.EndObject();
  w.Key("gateways");
  w.BeginObject();
  w.Key("ok");
  w.Bool(s.GatewaysOk());
  w.Key("down");
  w.BeginArray();
  for (const auto& g : s.gateways) {
    // Only disconnected gateways are listed; a stale one that is still connected does not appear.
    if (!g.connected) w.String(g.broker + "/" + g.sn);
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string StatusPage(const driver::Status& s, int64_t nowMs) {
  const auto e = [](std::string_view t) { return HtmlEscape(t); };
  std::string out;
  auto put = [&out](std::string_view t) { out += t; };
  // Returns markup and inserts both words unescaped, so pass only literals.
  auto state = [&](bool ok, std::string_view yes, std::string_view no) {
    return fmt::format("<span class=\"{}\">{}</span>", ok ? "good" : "bad", ok ? yes : no);
  };
  const auto& id = s.identity;

  put("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">");
  // Keep this interval in step with the sentence at the foot of the page.
  put("<meta http-equiv=\"refresh\" content=\"10\">");
  out += fmt::format("<title>ravo-driver {} {}</title>", e(id.ServiceID), e(id.Project));
  out += fmt::format("<style>{}</style></head><body>\n", kStyle);
  out += fmt::format("<h1>ravo-driver {} &middot; {}</h1>\n", e(id.ServiceID),
                     state(s.Ready(), "ready", "not ready"));

  put("<table id=\"driver\">\n");
  // The value is taken as finished HTML, so callers escape outside text before passing it.
  auto row = [&](std::string_view name, const std::string& valueHtml) {
    out += fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", name, valueHtml);
  };
  row("Service", e(id.ServiceID));
  row("Project", e(id.Project));
  row("Driver", fmt::format("{} ({})", e(id.DriverID), e(id.DriverName)));
  row("Version", e(s.version));
  row("Configuration", state(s.config.ok, "applied", "none yet") +
                           (s.config.ok ? AgeSince(s.config.sinceMs, nowMs) : std::string()));
  row("Driver manager link", state(s.link.ok, "up", "down") + AgeSince(s.link.sinceMs, nowMs));
  row("Bus", fmt::format("{} {}{}", e(s.busKind), state(s.bus.ok, "connected", "disconnected"),
                         AgeSince(s.bus.sinceMs, nowMs)));
  if (s.spool) {
    const auto& sp = *s.spool;
    std::string oldest = "none";
    if (sp.messages > 0 && sp.oldestMs > 0) oldest = Age(double(nowMs - sp.oldestMs) / 1000);
    row("Spool",
        fmt::format("{} &middot; {} messages, {} bytes, oldest {} &middot; spooled {}, "
                    "replayed {}, delivered {}, dropped {}, refused {}",
                    state(sp.accepts, "accepting", "refusing"), sp.messages, sp.bytes, oldest,
                    sp.spooled, sp.replayed, sp.delivered, sp.dropped, sp.refused));
  } else {
    row("Spool", "off");
  }
  put("</table>\n");

  // Pointers into the snapshot, so sorting moves no gateway records; they hold as long as s does.
  std::vector<const driver::GatewayStatus*> gws;
  for (const auto& g : s.gateways) gws.push_back(&g);
  std::stable_sort(gws.begin(), gws.end(), [](const auto* a, const auto* b) {
    return std::tuple(Rank(*a), a->broker, a->sn) < std::tuple(Rank(*b), b->broker, b->sn);
  });
  size_t up = 0;
  for (const auto* g : gws) up += g->connected ? 1 : 0;
  out += fmt::format("<h2>Gateways: {} of {} connected</h2>\n", up, gws.size());
  put("<table id=\"gateways\"><thead><tr><th>Broker</th><th>Serial number</th><th>Connected</th>"
      "<th>Last report</th><th>Reports</th><th>Points</th><th>Dropped</th><th>Stale</th></tr>"
      "</thead><tbody>\n");
  for (const auto* g : gws) {
    std::string dropped;
    // Reasons with a zero count are skipped: counts a 2, b 0, c 1 give "a 2, c 1". The reasons are
    // escaped here, so the finished text goes into the row as it is.
    for (const auto& [reason, n] : g->dropped) {
      if (n == 0) continue;
      if (!dropped.empty()) dropped += ", ";
      dropped += fmt::format("{} {}", e(reason), n);
    }
    if (dropped.empty()) dropped = "0";
    // Same precedence as Rank: a gateway both disconnected and stale is shown as disconnected.
    const char* cls = !g->connected ? "bad" : g->stale ? "warn" : "good";
    out += fmt::format(
        "<tr class=\"{}\"><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td class=\"n\">{}</td>"
        "<td class=\"n\">{}</td><td>{}</td><td>{}</td></tr>\n",
        cls, e(g->broker), e(g->sn), g->connected ? "yes" : "no",
        g->lastReportAge ? Age(*g->lastReportAge) + " ago" : std::string("never"), g->reports,
        g->points, dropped, g->stale ? "yes" : "no");
  }
  put("</tbody></table>\n");
  out += fmt::format("<p>Shown at {}; the page reloads every 10 s.</p>\n</body></html>\n",
                     SinceText(nowMs));
  return out;
}

}  // namespace debug
