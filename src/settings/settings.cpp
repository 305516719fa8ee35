#include "settings/settings.h"

#include <getopt.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <variant>

#include "spool/spool.h"
#include "utils/duration.h"
#include "utils/number_text.h"
#include "utils/text.h"

extern char** environ;

namespace settings {

namespace {

// ---------------------------------------------------------------------------------------------
// Key table

enum class Kind { Text, Int, Uint, Uint32, Bool, Duration, TextList, OptInt32, OptBool };

struct Key {
  std::string_view name;  // canonical spelling: file key path and (upper-cased) variable name
  Kind kind;
  const char* def;               // built-in default as text, or null when the key has none
  void* (*target)(Config& cfg);  // the field the key fills
};

#define RAVO_KEY(name, kind, def, member)                               \
  Key {                                                                 \
    name, Kind::kind, def, [](Config& c) -> void* { return &c.member; } \
  }

// The five keys of one TLS block: "<prefix>.enable" ... "<prefix>.insecure".
#define RAVO_TLS_KEYS(prefix, member)                          \
  RAVO_KEY(prefix ".enable", Bool, "false", member.Enable),    \
      RAVO_KEY(prefix ".caFile", Text, "", member.CaFile),     \
      RAVO_KEY(prefix ".certFile", Text, "", member.CertFile), \
      RAVO_KEY(prefix ".keyFile", Text, "", member.KeyFile),   \
      RAVO_KEY(prefix ".insecure", Bool, "false", member.Insecure)

// Every key of the record, in declaration order. The three flag keys carry no built-in default
// here: theirs come from the flags (flagDefs below).
const std::array keys = {
    RAVO_KEY("serviceId", Text, nullptr, ServiceID),
    RAVO_KEY("groupId", Text, nullptr, GroupID),
    RAVO_KEY("project", Text, nullptr, Project),
    RAVO_KEY("driver.id", Text, nullptr, Driver.ID),
    RAVO_KEY("driver.name", Text, nullptr, Driver.Name),
    RAVO_KEY("driverGrpc.host", Text, "driver", DriverGrpc.Host),
    RAVO_KEY("driverGrpc.port", Int, "9224", DriverGrpc.Port),
    RAVO_KEY("driverGrpc.health.requestTime", Duration, "10s", DriverGrpc.Health.RequestTime),
    RAVO_KEY("driverGrpc.health.retry", Int, "3", DriverGrpc.Health.Retry),
    RAVO_KEY("driverGrpc.waitTime", Duration, "5s", DriverGrpc.WaitTime),
    RAVO_KEY("driverGrpc.timeout", Duration, "600s", DriverGrpc.Timeout),
    RAVO_KEY("driverGrpc.limit", Int, "100", DriverGrpc.Limit),
    RAVO_KEY("driverGrpc.maxCommands", Int, "256", DriverGrpc.MaxCommands),
    RAVO_KEY("log.level", Uint32, "4", Log.Level),
    RAVO_KEY("log.format", Text, "json", Log.Format),
    RAVO_KEY("log.output", Text, "stdout", Log.Output),
    RAVO_KEY("log.outputFile", Text, nullptr, Log.OutputFile),
    RAVO_KEY("log.maxAge", Int, nullptr, Log.MaxAge),
    RAVO_KEY("log.rotationTime", Int, nullptr, Log.RotationTime),
    RAVO_KEY("log.rotationSize", Int, nullptr, Log.RotationSize),
    RAVO_KEY("log.rotationCount", Uint, nullptr, Log.RotationCount),
    RAVO_KEY("log.syslog.serviceName", Text, nullptr, Log.Syslog.ServiceName),
    RAVO_KEY("log.syslog.projectId", Text, nullptr, Log.Syslog.ProjectId),
    RAVO_KEY("mq.type", Text, "mqtt", MQ.Type),
    RAVO_KEY("mq.timeout", Duration, "60s", MQ.Timeout),
    RAVO_KEY("mq.mqtt.host", Text, "mqtt", MQ.MQTT.Host),
    RAVO_KEY("mq.mqtt.port", Int, "1883", MQ.MQTT.Port),
    RAVO_KEY("mq.mqtt.username", Text, "admin", MQ.MQTT.Username),
    RAVO_KEY("mq.mqtt.password", Text, nullptr, MQ.MQTT.Password),
    RAVO_KEY("mq.mqtt.keepAlive", Uint, "60", MQ.MQTT.KeepAlive),
    RAVO_KEY("mq.mqtt.connectTimeout", Uint, "20", MQ.MQTT.ConnectTimeout),
    RAVO_KEY("mq.mqtt.protocolVersion", Uint, "4", MQ.MQTT.ProtocolVersion),
    RAVO_KEY("mq.mqtt.maxBuffered", Int, "10000", MQ.MQTT.MaxBuffered),
    RAVO_KEY("mq.maxInFlight", Int, "4000", MQ.MaxInFlight),
    RAVO_KEY("mq.maxInFlightBytes", Int, "1048576", MQ.MaxInFlightBytes),
    RAVO_KEY("mq.stallAfter", Duration, "10s", MQ.StallAfter),
    RAVO_KEY("mq.closeTimeout", Duration, "5s", MQ.CloseTimeout),
    RAVO_KEY("mq.spool.dir", Text, "", MQ.Spool.Dir),
    RAVO_KEY("mq.spool.maxBytes", Int, "1073741824", MQ.Spool.MaxBytes),
    RAVO_KEY("mq.spool.sync", Text, "interval", MQ.Spool.Sync),
    RAVO_KEY("mq.spool.whenFull", Text, "dropOldest", MQ.Spool.WhenFull),
    RAVO_KEY("mq.spool.replayRate", Int, "5000", MQ.Spool.ReplayRate),
    RAVO_KEY("mq.spool.maxAttempts", Int, "3", MQ.Spool.MaxAttempts),
    RAVO_KEY("mq.rabbit.host", Text, "rabbit", MQ.Rabbit.Host),
    RAVO_KEY("mq.rabbit.port", Int, "5672", MQ.Rabbit.Port),
    RAVO_KEY("mq.rabbit.username", Text, "admin", MQ.Rabbit.Username),
    RAVO_KEY("mq.rabbit.password", Text, nullptr, MQ.Rabbit.Password),
    RAVO_KEY("mq.rabbit.vHost", Text, nullptr, MQ.Rabbit.VHost),
    RAVO_KEY("mq.rabbit.exchange", Text, nullptr, MQ.Rabbit.Exchange),
    RAVO_KEY("mq.rabbit.queue", Text, nullptr, MQ.Rabbit.Queue),
    RAVO_KEY("mq.kafka.brokers", TextList, "kafka:9092", MQ.Kafka.Brokers),
    RAVO_KEY("mq.kafka.version", Text, nullptr, MQ.Kafka.Version),
    RAVO_KEY("mq.kafka.groupId", Text, nullptr, MQ.Kafka.GroupID),
    RAVO_KEY("mq.kafka.clientId", Text, nullptr, MQ.Kafka.ClientID),
    RAVO_KEY("mq.kafka.maxOpenRequests", Int, nullptr, MQ.Kafka.MaxOpenRequests),
    RAVO_KEY("mq.kafka.balancer", Text, nullptr, MQ.Kafka.Balancer),
    RAVO_KEY("mq.kafka.partition", OptInt32, nullptr, MQ.Kafka.Partition),
    RAVO_KEY("mq.kafka.autoCommit", OptBool, nullptr, MQ.Kafka.AutoCommit),
    RAVO_KEY("pprof.enable", Bool, nullptr, Pprof.Enable),
    RAVO_KEY("pprof.host", Text, nullptr, Pprof.Host),
    RAVO_KEY("pprof.port", Text, nullptr, Pprof.Port),
    RAVO_KEY("gateway.maxPayload", Int, "1048576", Gateway.MaxPayload),
    // TLS of each kind of connection: off by default. The files default to empty (rather than
    // to nothing) so that the environment alone can switch TLS on.
    RAVO_TLS_KEYS("mq.mqtt.tls", MQ.MQTT.TLS),
    RAVO_TLS_KEYS("mq.rabbit.tls", MQ.Rabbit.TLS),
    RAVO_TLS_KEYS("mq.kafka.tls", MQ.Kafka.TLS),
    RAVO_TLS_KEYS("gateway.tls", Gateway.TLS),
    RAVO_TLS_KEYS("driverGrpc.tls", DriverGrpc.TLS),
    // Metrics: the scrape listener and the staleness of gateways.
    RAVO_KEY("metrics.enable", Bool, "true", Metrics.Enable),
    RAVO_KEY("metrics.host", Text, "127.0.0.1", Metrics.Host),
    RAVO_KEY("metrics.port", Int, "9471", Metrics.Port),
    RAVO_KEY("gateway.staleAfter", Duration, "5m", Gateway.StaleAfter),
    RAVO_KEY("health.loopStallAfter", Duration, "10s", Health.LoopStallAfter),
};

#undef RAVO_TLS_KEYS
#undef RAVO_KEY

// The blocks of RAVO_TLS_KEYS, in the order of TlsOf, for the checks made once every key is
// filled.
constexpr std::array<std::string_view, 5> tlsBlocks = {
    "mq.mqtt.tls", "mq.rabbit.tls", "mq.kafka.tls", "gateway.tls", "driverGrpc.tls",
};
const utils::TlsConfig& TlsOf(const Config& c, size_t i) {
  const utils::TlsConfig* all[] = {&c.MQ.MQTT.TLS, &c.MQ.Rabbit.TLS, &c.MQ.Kafka.TLS,
                                   &c.Gateway.TLS, &c.DriverGrpc.TLS};
  return *all[i];
}

// Keys that name a block of the record: a file that gives one of them a plain value is wrong.
constexpr std::array<std::string_view, 13> blockKeys = {
    "driver",  "drivergrpc", "drivergrpc.health", "log",      "log.syslog",
    "mq",      "mq.mqtt",    "mq.rabbit",         "mq.kafka", "pprof",
    "gateway", "metrics",    "mq.spool",
};

// The command-line flags, in the order the usage text lists them.
struct FlagDef {
  const char* name;
  const char* def;
  const char* help;
};
constexpr std::array<FlagDef, 4> flagDefs = {{
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
    {"groupId", "", "组id"},
    {"config", "./etc/", "配置文件"},
}};
constexpr int kFlagBase = 1000;  // getopt value of flagDefs[i] is kFlagBase + i
constexpr int kConfigFlag = 3;

// Extensions tried for the settings file, in order; the file is read as YAML whatever it is.
constexpr std::array<std::string_view, 12> extensions = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini",
};

constexpr std::string_view kReadFailed = "读取配置错误,";
constexpr std::string_view kParseFailed = "配置解析错误: ";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Conversions from text

utils::Error BadValue(std::string_view key, std::string_view text, std::string_view what) {
  return utils::Errorf("cannot parse '{}': \"{}\" is not {}", key, text, what);
}

// Integer text: optional sign, decimal or 0x / 0o / 0b prefixed; surrounding blanks ignored; an
// empty text is zero.
template <class T>
utils::Result<T> ParseInteger(std::string_view key, std::string_view raw, std::string_view what) {
  std::string_view s = Trim(raw);
  if (s.empty()) return T{};
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    char p = char(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  auto digits = utils::ParseDigits(s, unsigned(base));
  if (!digits && digits.error() == utils::NumberFault::Syntax) {
    return std::unexpected(BadValue(key, raw, what));
  }
  if (!digits) return std::unexpected(BadValue(key, raw, fmt::format("{} in range", what)));
  uint64_t magnitude = *digits;
  constexpr auto max = uint64_t(std::numeric_limits<T>::max());
  if constexpr (std::is_signed_v<T>) {
    if (negative) {
      if (magnitude > max + 1) {
        return std::unexpected(BadValue(key, raw, fmt::format("{} in range", what)));
      }
      return T(-int64_t(magnitude - 1) - 1);
    }
  } else if (negative && magnitude != 0) {
    return std::unexpected(BadValue(key, raw, what));
  }
  if (magnitude > max) {
    return std::unexpected(BadValue(key, raw, fmt::format("{} in range", what)));
  }
  return T(magnitude);
}

// Truth text: 1/t/true/yes/on and 0/f/false/no/off in any case; an empty text is false.
utils::Result<bool> ParseBool(std::string_view key, std::string_view raw) {
  std::string s = utils::AsciiLower(Trim(raw));
  if (s.empty() || s == "0" || s == "f" || s == "false" || s == "no" || s == "off") return false;
  if (s == "1" || s == "t" || s == "true" || s == "yes" || s == "on") return true;
  return std::unexpected(BadValue(key, raw, "a boolean"));
}

// One text split at commas, each entry trimmed; empty entries are dropped.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto comma = s.find(',');
    auto item = Trim(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// A key's value as one of its sources gives it: a text, or a list of texts (from a file list).
struct Raw {
  std::string text;
  std::optional<std::vector<std::string>> list;
};

utils::Result<void> Assign(const Key& key, const Raw& raw, Config& cfg) {
  void* target = key.target(cfg);
  if (raw.list && key.kind != Kind::TextList) {
    return utils::Fail(utils::Errorf("cannot parse '{}': a list is not {}", key.name,
                                     key.kind == Kind::Text ? "a text" : "a single value"));
  }
  switch (key.kind) {
    case Kind::Text:
      *static_cast<std::string*>(target) = raw.text;
      return {};
    case Kind::Int: {
      auto v = ParseInteger<int64_t>(key.name, raw.text, "an integer");
      if (!v) return utils::Fail(v.error());
      *static_cast<int64_t*>(target) = *v;
      return {};
    }
    case Kind::Uint: {
      auto v = ParseInteger<uint64_t>(key.name, raw.text, "an unsigned integer");
      if (!v) return utils::Fail(v.error());
      *static_cast<uint64_t*>(target) = *v;
      return {};
    }
    case Kind::Uint32: {
      auto v = ParseInteger<uint32_t>(key.name, raw.text, "an unsigned 32-bit integer");
      if (!v) return utils::Fail(v.error());
      *static_cast<uint32_t*>(target) = *v;
      return {};
    }
    case Kind::OptInt32: {
      auto& field = *static_cast<std::optional<int32_t>*>(target);
      if (Trim(raw.text).empty()) {
        field.reset();
        return {};
      }
      auto v = ParseInteger<int32_t>(key.name, raw.text, "a 32-bit integer");
      if (!v) return utils::Fail(v.error());
      field = *v;
      return {};
    }
    case Kind::Bool: {
      auto v = ParseBool(key.name, raw.text);
      if (!v) return utils::Fail(v.error());
      *static_cast<bool*>(target) = *v;
      return {};
    }
    case Kind::OptBool: {
      auto& field = *static_cast<std::optional<bool>*>(target);
      if (Trim(raw.text).empty()) {
        field.reset();
        return {};
      }
      auto v = ParseBool(key.name, raw.text);
      if (!v) return utils::Fail(v.error());
      field = *v;
      return {};
    }
    case Kind::Duration: {
      auto v = utils::ParseDuration(Trim(raw.text));
      if (!v)
        return utils::Fail(utils::Wrap(fmt::format("cannot parse '{}': ", key.name), v.error()));
      *static_cast<utils::Duration*>(target) = *v;
      return {};
    }
    case Kind::TextList:
      *static_cast<std::vector<std::string>*>(target) = raw.list ? *raw.list : SplitList(raw.text);
      return {};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Refusals

// What the checks refuse. A start's load ends at the first refusal; under --check the load goes
// on, so that every refused value is reported at once.
class Refusals {
 public:
  explicit Refusals(bool all) : all_(all) {}
  // Keeps `e`; true when the load goes on.
  bool Add(utils::Error e) {
    errors_.push_back(std::move(e));
    return all_;
  }
  bool Any() const { return !errors_.empty(); }
  const std::vector<utils::Error>& Errors() const { return errors_; }

 private:
  bool all_;
  std::vector<utils::Error> errors_;
};

// A refusal as a key and its cause. Every refusal text of this file has the form
// "cannot <verb> '<key>': <cause>"; anything else concerns the settings file as a whole.
Problem ProblemOf(const utils::Error& e) {
  const std::string text = e.Text();
  const size_t open = text.find('\'');
  const size_t close = open == std::string::npos ? open : text.find("': ", open + 1);
  if (!text.starts_with("cannot ") || close == std::string::npos) return {"settings", text};
  return {text.substr(open + 1, close - open - 1), text.substr(close + 3)};
}

// ---------------------------------------------------------------------------------------------
// Value ranges
//
// A value of the right type can still make a part misbehave: a zero pause makes the link loop,
// the stream supervisors and the health check spin; a port outside 1-65535 never connects; a
// count larger than the field its consumer keeps it in is cut silently. These values are refused
// at load, with the same error form as a value of the wrong type.

// The longest duration any key takes. Durations are added to steady-clock time points (waits,
// context deadlines), to the system clock (gRPC call deadlines: about 1.7e18 ns since 1970
// today) and multiplied by the health retry count; signed 64-bit nanoseconds hold about 292
// years, so ten years leaves room for all of them.
constexpr utils::Duration kMaxDuration = std::chrono::hours(24 * 365 * 10);

constexpr int64_t kNoMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kNoMax = std::numeric_limits<int64_t>::max();

// The accepted range of one integer or duration key (nanoseconds for a duration).
struct Bound {
  std::string_view key;
  int64_t min;
  int64_t max;
  std::string_view what;  // the value's nature, for the error text: "a port"
};

const std::array bounds = {
    // Pauses and time limits: zero or less makes loops spin and calls end before they start.
    Bound{"driverGrpc.health.requestTime", 1, kMaxDuration.count(), "a duration"},
    Bound{"driverGrpc.waitTime", 1, kMaxDuration.count(), "a duration"},
    Bound{"driverGrpc.timeout", 1, kMaxDuration.count(), "a duration"},
    Bound{"mq.timeout", 1, kMaxDuration.count(), "a duration"},
    Bound{"mq.stallAfter", 0, kMaxDuration.count(), "a duration"},
    Bound{"driverGrpc.port", 1, 65535, "a port"},
    Bound{"mq.mqtt.port", 1, 65535, "a port"},
    Bound{"mq.rabbit.port", 1, 65535, "a port"},
    // The link sets gRPC's message size limits, an int of bytes, from it: 2048 MiB already
    // stands for the largest int; zero or less would refuse every message.
    Bound{"driverGrpc.limit", 1, 2048, "a size in MiB"},
    // Each command in progress may hold a connection to a gateway broker (three descriptors) while
    // it waits; zero or less would refuse every command.
    Bound{"driverGrpc.maxCommands", 1, 1000000, "a number of commands"},
    // Zero keeps rotated files forever; a negative age means nothing.
    Bound{"log.maxAge", 0, kNoMax, "a number of days"},
    // The MQTT client keeps both in an int; the keep-alive travels in 16 bits on the wire and the
    // connect limit is counted in milliseconds. Zero keeps the client's default.
    Bound{"mq.mqtt.keepAlive", 0, 65535, "a number of seconds"},
    Bound{"mq.mqtt.connectTimeout", 0, std::numeric_limits<int32_t>::max() / 1000,
          "a number of seconds"},
    // Handed to the MQTT client as an int; zero or less turns the buffer off.
    Bound{"mq.mqtt.maxBuffered", kNoMin, std::numeric_limits<int32_t>::max(), "an integer"},
    // The flow gate needs room for at least one report's publications below each mark.
    Bound{"mq.maxInFlight", 2, 10000000, "a number of publications"},
    Bound{"mq.maxInFlightBytes", 65536, int64_t{1} << 40, "a number of bytes"},
    // The drain at exit: long enough for Kafka's flush to get a round trip, short enough that a
    // service manager's stop time-out (90 s by default) is not the one that ends it.
    Bound{"mq.closeTimeout", std::chrono::nanoseconds(std::chrono::seconds(1)).count(),
          std::chrono::nanoseconds(std::chrono::seconds(60)).count(), "a duration"},
    // The spool keeps a few segments of at least 64 KiB; the replay is paced on 10 ms alarms.
    Bound{"mq.spool.maxBytes", int64_t{1} << 20, int64_t{1} << 50, "a number of bytes"},
    Bound{"mq.spool.replayRate", 1, 10000000, "a number of publications per second"},
    // A record the bus refuses is tried at least once; the spool counts tries in 32 bits.
    Bound{"mq.spool.maxAttempts", 1, 1000000, "a number of attempts"},
    // MQTT cannot carry more than 256 MiB in one message.
    Bound{"gateway.maxPayload", 1, 268435455, "a number of bytes"},
    // librdkafka's own range for open requests per connection; zero keeps its default.
    Bound{"mq.kafka.maxOpenRequests", 0, 1000000, "an integer"},
    Bound{"metrics.port", 1, 65535, "a port"},
    // Zero turns the staleness check off.
    Bound{"gateway.staleAfter", 0, kMaxDuration.count(), "a duration"},
    // The event loop turns at least once a second when idle: a shorter limit would call a healthy
    // loop stalled.
    Bound{"health.loopStallAfter", std::chrono::nanoseconds(std::chrono::seconds(2)).count(),
          kMaxDuration.count(), "a duration"},
};

std::string RangeText(const Bound& b, Kind kind) {
  auto show = [&](int64_t v) {
    return kind == Kind::Duration ? utils::FormatDuration(utils::Duration(v))
                                  : fmt::format("{}", v);
  };
  if (b.min == kNoMin) return fmt::format("{} of {} or less", b.what, show(b.max));
  if (b.max == kNoMax) return fmt::format("{} of {} or more", b.what, show(b.min));
  return fmt::format("{} from {} to {}", b.what, show(b.min), show(b.max));
}

// The value just stored for `key` as a signed number; unsigned values beyond the signed range
// come out as its largest value, which no bound accepts.
std::optional<int64_t> StoredNumber(const Key& key, Config& cfg) {
  void* target = key.target(cfg);
  switch (key.kind) {
    case Kind::Int:
      return *static_cast<int64_t*>(target);
    case Kind::Uint:
      return int64_t(std::min<uint64_t>(*static_cast<uint64_t*>(target), uint64_t(kNoMax)));
    case Kind::Duration:
      return static_cast<utils::Duration*>(target)->count();
    default:
      return std::nullopt;
  }
}

// Refuses the value just stored for `key` (read from `text`) when it is outside the key's range.
utils::Result<void> CheckBound(const Key& key, std::string_view text, Config& cfg) {
  for (const Bound& b : bounds) {
    if (b.key != key.name) continue;
    auto v = StoredNumber(key, cfg);
    if (v && (*v < b.min || *v > b.max)) {
      return utils::Fail(BadValue(key.name, text, RangeText(b, key.kind)));
    }
  }
  return {};
}

// The longest span the health check puts ahead of a clock reading: waitTime times retry. A
// hundred years is still far from the 292 years the clock's nanoseconds hold, and lets the
// longest waitTime go with a few retries.
constexpr utils::Duration kMaxHealthSpan = kMaxDuration * 10;

// Ranges checked once every key is filled: those that depend on another key, and the text port.
// False when a refusal ends the load.
bool CheckTogether(const Config& cfg, Refusals& refused) {
  // waitTime itself is already within 1ns..kMaxDuration here. A negative retry count has a
  // meaning of its own (no health call at all, the streams counted every cycle), whatever its
  // size: the health check never multiplies it out, so only the upper end is bounded.
  const int64_t retry = cfg.DriverGrpc.Health.Retry;
  const utils::Duration wait = cfg.DriverGrpc.WaitTime;
  if (wait.count() > 0) {
    const int64_t maxRetry = kMaxHealthSpan / wait;
    if (retry > maxRetry &&
        !refused.Add(BadValue("driverGrpc.health.retry", fmt::format("{}", retry),
                              fmt::format("a count of {} or less (with driverGrpc.waitTime {})",
                                          maxRetry, utils::FormatDuration(wait))))) {
      return false;
    }
  }
  if (!spool::ParseSync(cfg.MQ.Spool.Sync) &&
      !refused.Add(BadValue("mq.spool.sync", cfg.MQ.Spool.Sync, "none, interval or always"))) {
    return false;
  }
  if (!spool::ParseWhenFull(cfg.MQ.Spool.WhenFull) &&
      !refused.Add(BadValue("mq.spool.whenFull", cfg.MQ.Spool.WhenFull, "dropOldest or refuse"))) {
    return false;
  }
  // The profiling port is text, and has no default: left empty, the pages (when switched on,
  // which the environment may do) report that they cannot listen, and the rest runs on.
  if (const std::string& p = cfg.Pprof.Port; !p.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if ((ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) &&
        !refused.Add(BadValue("pprof.port", p, "a port from 1 to 65535"))) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Settings file

// Every node of the file by its lower-cased dotted path ("drivergrpc.health.retry"), blocks
// included. A key written with dots in the file ("mq.mqtt.host: x") lands on the same path.
using FileKeys = std::map<std::string, YAML::Node>;

void Flatten(const YAML::Node& node, const std::string& prefix, FileKeys& out) {
  for (const auto& item : node) {
    std::string path = utils::AsciiLower(item.first.Scalar());
    if (!prefix.empty()) path = prefix + "." + path;
    // A path met again (a key written twice, or once with dots and once nested) takes the later
    // node. Not by assignment: assigning to a YAML::Node that is already set rewrites the node it
    // refers to, inside the tree being walked, instead of pointing the handle elsewhere.
    out.erase(path);
    out.emplace(path, item.second);
    if (item.second.IsMap()) Flatten(item.second, path, out);
  }
}

// Limits on the settings file, which is small and written by hand: a few dozen keys, four
// levels deep. yaml-cpp reads an alias as one more reference to its anchored node, and an anchor
// is already known inside its own node, so a few hundred bytes can hold a tree of exponentially
// many paths ("b: &b [*a, *a]", "c: &c [*b, *b]", ...) or a cycle ("a: &a {self: *a}"). Flatten
// walks paths, so such a file is refused before that walk.
constexpr size_t kMaxFileBytes = size_t(1) << 20;
constexpr size_t kMaxFileNodes = 100000;  // nodes met on a walk of every path, aliases expanded
constexpr int kMaxFileDepth = 64;

struct TreeWalk {
  size_t nodesLeft = kMaxFileNodes;
  bool tooDeep = false;
};

// Walks every path of the tree as Flatten would; false as soon as a limit is passed.
bool WithinLimits(const YAML::Node& node, int depth, TreeWalk& walk) {
  if (depth > kMaxFileDepth) {
    walk.tooDeep = true;
    return false;
  }
  if (walk.nodesLeft == 0) return false;
  --walk.nodesLeft;
  if (node.IsMap()) {
    for (const auto& item : node) {
      if (!WithinLimits(item.first, depth + 1, walk)) return false;
      if (!WithinLimits(item.second, depth + 1, walk)) return false;
    }
  } else if (node.IsSequence()) {
    for (const auto& e : node) {
      if (!WithinLimits(e, depth + 1, walk)) return false;
    }
  }
  return true;
}

utils::Result<FileKeys> ParseFile(const std::string& path, const std::string& content) {
  if (content.size() > kMaxFileBytes) {
    return utils::Fail(
        utils::Errorf("{}: the settings file is larger than {} bytes", path, kMaxFileBytes));
  }
  try {
    YAML::Node root = YAML::Load(content);
    FileKeys keys;
    if (root.IsNull()) return keys;  // an empty file sets nothing
    if (!root.IsMap()) {
      return utils::Fail(utils::Errorf("{}: the settings file must hold a mapping of keys", path));
    }
    if (TreeWalk walk; !WithinLimits(root, 0, walk)) {
      if (walk.tooDeep) {
        return utils::Fail(utils::Errorf("{}: the settings file nests deeper than {} levels", path,
                                         kMaxFileDepth));
      }
      return utils::Fail(utils::Errorf(
          "{}: the settings file expands to more than {} values (aliases repeating blocks?)", path,
          kMaxFileNodes));
    }
    Flatten(root, "", keys);
    return keys;
  } catch (const YAML::Exception& e) {
    return utils::Fail(utils::Errorf("{}: {}", path, e.what()));
  }
}

// The value the file gives a key, or nothing when the key is absent or null there.
utils::Result<std::optional<Raw>> FileValue(const Key& key, const FileKeys& file) {
  auto it = file.find(utils::AsciiLower(key.name));
  if (it == file.end() || !it->second.IsDefined() || it->second.IsNull()) return std::nullopt;
  const YAML::Node& n = it->second;
  if (n.IsScalar()) return Raw{n.Scalar(), std::nullopt};
  if (n.IsSequence()) {
    std::vector<std::string> items;
    for (const auto& e : n) {
      if (!e.IsScalar()) {
        return utils::Fail(
            utils::Errorf("cannot parse '{}': list entries must be texts", key.name));
      }
      items.push_back(e.Scalar());
    }
    return Raw{"", std::move(items)};
  }
  return utils::Fail(utils::Errorf("cannot parse '{}': a block is not a single value", key.name));
}

// ---------------------------------------------------------------------------------------------
// Filling the record

struct Flags {
  std::array<std::optional<std::string>, flagDefs.size()> given;  // by flagDefs index
};

int FlagIndex(std::string_view key) {
  for (size_t i = 0; i < flagDefs.size(); ++i) {
    if (key == flagDefs[i].name) return int(i);
  }
  return -1;
}

// The variable of a key for service managers that pass no name with a dot: RAVO_ and the key in
// upper case with its dots as underscores (no key has an underscore of its own).
std::string UnderscoreVariable(std::string_view key) {
  std::string name = "RAVO_" + utils::AsciiUpper(key);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// The value the environment gives a key: its own variable, else its underscore form; a variable
// set to the empty text counts as not set.
std::optional<Raw> EnvValue(const Key& key, const std::map<std::string, std::string>& env) {
  for (const std::string& name : {utils::AsciiUpper(key.name), UnderscoreVariable(key.name)}) {
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty()) return Raw{it->second, std::nullopt};
  }
  return std::nullopt;
}

// Puts a key back to what it holds when no source gives it: its built-in default, else its
// flag's default, else the field's empty value.
void ResetKey(const Key& key, Config& cfg) {
  const int flag = FlagIndex(key.name);
  const char* def = key.def != nullptr ? key.def : flag >= 0 ? flagDefs[flag].def : "";
  (void)Assign(key, Raw{def, std::nullopt}, cfg);
}

// Resolves every key of the record by precedence: flag given, environment, file, built-in
// default, flag default. Nothing when a refusal ends the load; a key whose value is refused
// while the load goes on (under --check) keeps what it holds without a source.
std::optional<Config> Fill(const Flags& flags, const std::map<std::string, std::string>& env,
                           const FileKeys& file, Refusals& refused) {
  auto notABlock = [&](std::string_view block) {
    auto it = file.find(utils::AsciiLower(block));
    return it != file.end() && it->second.IsDefined() && !it->second.IsNull() &&
           !it->second.IsMap();
  };
  for (std::string_view block : blockKeys) {
    if (notABlock(block) &&
        !refused.Add(utils::Errorf("cannot parse '{}': expected a block of keys", block))) {
      return std::nullopt;
    }
  }
  for (std::string_view block : tlsBlocks) {
    if (notABlock(block) &&
        !refused.Add(utils::Errorf("cannot parse '{}': expected a block of keys", block))) {
      return std::nullopt;
    }
  }

  Config cfg;
  for (const Key& key : keys) {
    int flag = FlagIndex(key.name);
    std::optional<Raw> raw;
    if (flag >= 0 && flags.given[flag]) raw = Raw{*flags.given[flag], std::nullopt};

    if (!raw) {
      // The environment is only consulted for keys known from another source.
      bool known = key.def != nullptr || flag >= 0 || file.contains(utils::AsciiLower(key.name));
      if (known) raw = EnvValue(key, env);
    }
    if (!raw) {
      auto fromFile = FileValue(key, file);
      if (!fromFile) {
        if (!refused.Add(fromFile.error())) return std::nullopt;
        ResetKey(key, cfg);
        continue;
      }
      if (*fromFile) raw = std::move(**fromFile);
    }
    if (!raw && key.def != nullptr) raw = Raw{key.def, std::nullopt};
    if (!raw && flag >= 0) raw = Raw{flagDefs[flag].def, std::nullopt};
    if (!raw) continue;

    auto r = Assign(key, *raw, cfg);
    if (r) r = CheckBound(key, raw->text, cfg);
    if (!r) {
      if (!refused.Add(r.error())) return std::nullopt;
      ResetKey(key, cfg);
    }
  }
  if (!CheckTogether(cfg, refused)) return std::nullopt;
  return cfg;
}

// A TLS block that is switched on must name a CA file, and a client certificate goes with its
// key. Every file it names must be readable now: a typo found at start beats a connection that
// fails at each attempt later. Only whether a file can be read is checked; what it holds is for
// the TLS library to judge when it connects.
void CheckTls(const Config& cfg, const FileSystem& fs, Refusals& refused) {
  for (size_t i = 0; i < tlsBlocks.size(); ++i) {
    const utils::TlsConfig& t = TlsOf(cfg, i);
    const std::string_view block = tlsBlocks[i];
    if (t.Enable && t.CaFile.empty() &&
        !refused.Add(utils::Errorf("cannot use '{}': {}.enable is on but {}.caFile is empty", block,
                                   block, block))) {
      return;
    }
    if (t.CertFile.empty() != t.KeyFile.empty() &&
        !refused.Add(
            utils::Errorf("cannot use '{}': {}.certFile and {}.keyFile go together (one is empty)",
                          block, block, block))) {
      return;
    }
    const std::pair<std::string_view, const std::string*> files[] = {
        {"caFile", &t.CaFile}, {"certFile", &t.CertFile}, {"keyFile", &t.KeyFile}};
    for (const auto& [name, path] : files) {
      if (path->empty()) continue;
      if (!fs.Exists(*path)) {
        if (!refused.Add(utils::Errorf("cannot read '{}.{}': \"{}\" is not a readable file", block,
                                       name, *path))) {
          return;
        }
        continue;
      }
      if (auto r = fs.Read(*path);
          !r &&
          !refused.Add(utils::Wrap(fmt::format("cannot read '{}.{}': ", block, name), r.error()))) {
        return;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Command line

// The options that ask for a configuration check instead of a start (settings::Request).
enum RequestFlag { kCheckFlag = 2000, kConnectFlag, kStartFlag };
constexpr std::array<FlagDef, 3> requestDefs = {{
    {"check", "", "check the settings and exit: one line per finding, status 1 on an error"},
    {"connect", "", "with --check: dial the driver manager, the bus and the gateways"},
    {"start", "", "with --check: a start configuration whose gateway brokers to dial"},
}};

std::string Usage() {
  std::string out = "Usage of ravo-driver:\n";
  auto line = [&](std::string head, const char* help) {
    out += fmt::format("      {:<20} {}", head, help);
  };
  for (const FlagDef& f : flagDefs) {
    line(fmt::format("--{} string", f.name), f.help);
    if (*f.def != '\0') out += fmt::format(" (default \"{}\")", f.def);
    out += "\n";
  }
  line("--check", requestDefs[0].help);
  out += "\n";
  line("--connect", requestDefs[1].help);
  out += "\n";
  line("--start file", requestDefs[2].help);
  out += "\n";
  return out;
}

struct ParsedArgs {
  Flags flags;
  std::string configDir = flagDefs[kConfigFlag].def;
  settings::Request request;
};

// Outcome of a command line that ends the process before anything is loaded.
LoadOutcome Rejected(std::string message) {
  LoadOutcome out;
  out.Status = 2;
  out.Stderr = message + "\n" + Usage();
  return out;
}

// Parses the flags with getopt_long: long options only, "--x=v" and "--x v", no abbreviations.
// Arguments that are not flags are ignored; "--" ends the flags.
std::variant<ParsedArgs, LoadOutcome> ParseArgs(const std::vector<std::string>& args) {
  static const std::array<option, flagDefs.size() + requestDefs.size() + 3> longOpts = {{
      {flagDefs[0].name, required_argument, nullptr, kFlagBase + 0},
      {flagDefs[1].name, required_argument, nullptr, kFlagBase + 1},
      {flagDefs[2].name, required_argument, nullptr, kFlagBase + 2},
      {flagDefs[3].name, required_argument, nullptr, kFlagBase + 3},
      {requestDefs[0].name, no_argument, nullptr, kCheckFlag},
      {requestDefs[1].name, no_argument, nullptr, kConnectFlag},
      {requestDefs[2].name, required_argument, nullptr, kStartFlag},
      {"help", no_argument, nullptr, 'h'},
      {"h", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  }};

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back("ravo-driver");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = int(storage.size());

  ParsedArgs parsed;
  // "-" first: arguments are returned in order (non-flags as 1), whatever POSIXLY_CORRECT says,
  // so nothing is permuted and argv[optind] is the element being scanned. ":" next: getopt
  // prints nothing and reports a missing value as ':'.
  optind = 0;
  opterr = 0;
  while (true) {
    const int current = optind < 1 ? 1 : optind;
    int longIndex = -1;
    int c = getopt_long(argc, argv.data(), "-:h", longOpts.data(), &longIndex);
    if (c == -1) break;
    std::string_view element = current < argc ? storage[current] : std::string_view();
    std::string_view flagName = element.substr(0, element.find('='));

    if (c == 1) continue;  // not a flag
    if (c == ':') {
      return Rejected(fmt::format("flag needs an argument: {}", flagName));
    }
    if (c == '?') {
      if (optopt == 0) return Rejected(fmt::format("unknown flag: {}", flagName));
      if ((optopt == 'h' || optopt == kCheckFlag || optopt == kConnectFlag) &&
          element.starts_with("--")) {
        return Rejected(fmt::format("bad flag syntax: {} takes no value", element));
      }
      return Rejected(fmt::format("unknown shorthand flag: '{}' in {}", char(optopt), element));
    }
    // getopt_long accepts unambiguous prefixes of long names; only exact names are flags here.
    if (longIndex >= 0 && flagName != fmt::format("--{}", longOpts[longIndex].name)) {
      return Rejected(fmt::format("unknown flag: {}", flagName));
    }
    if (c == 'h') {
      LoadOutcome out;
      out.Status = 2;
      out.Stdout = "help requested\n" + Usage();
      return out;
    }
    if (c == kCheckFlag || c == kConnectFlag) {
      (c == kCheckFlag ? parsed.request.Check : parsed.request.Connect) = true;
      continue;
    }
    if (c == kStartFlag) {
      parsed.request.StartFile = optarg != nullptr ? optarg : "";
      continue;
    }
    int index = c - kFlagBase;
    if (index < 0 || index >= int(flagDefs.size())) {
      return Rejected(fmt::format("unknown flag: {}", flagName));
    }
    std::string value = optarg != nullptr ? optarg : "";
    if (index == kConfigFlag) {
      parsed.configDir = value;
    } else {
      parsed.flags.given[index] = value;
    }
  }
  optind = 0;
  // The check's own options make no sense for a start: refused rather than ignored, so that a
  // unit that meant to check does not start a driver instead.
  if (!parsed.request.Check && (parsed.request.Connect || !parsed.request.StartFile.empty())) {
    return Rejected(
        fmt::format("flag {} goes with --check", parsed.request.Connect ? "--connect" : "--start"));
  }
  return parsed;
}

// ---------------------------------------------------------------------------------------------

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

LoadOutcome Failed(std::string_view fixed, const utils::Error& err) {
  LoadOutcome out;
  out.Status = 1;
  out.Stderr = fmt::format("{} {} {}\n", LocalTimestamp(), fixed, err.Text());
  return out;
}

// The settings file in `dir`: "config" with the first extension that exists, else "config".
std::optional<std::string> FindSettingsFile(const std::string& dir, const FileSystem& fs) {
  std::filesystem::path base(dir);
  for (std::string_view ext : extensions) {
    std::string path = (base / fmt::format("config.{}", ext)).string();
    if (fs.Exists(path)) return path;
  }
  std::string plain = (base / "config").string();
  if (fs.Exists(plain)) return plain;
  return std::nullopt;
}

// Go-like %v of a duration: its text form.
std::string Dur(utils::Duration d) { return utils::FormatDuration(d); }

std::string Masked(const std::string& password) { return password.empty() ? "" : "******"; }

}  // namespace

Config DefaultConfig() {
  Refusals refused(false);
  auto cfg = Fill(Flags{}, {}, {}, refused);
  return cfg ? *cfg : Config{};
}

std::string FormatConfig(const Config& c) {
  const auto& g = c.DriverGrpc;
  const auto& l = c.Log;
  const auto& m = c.MQ;
  const auto& k = m.Kafka;
  auto opt = [](const auto& o) { return o ? fmt::format("{}", *o) : std::string("<nil>"); };
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{}}} ", c.ServiceID,
                 c.GroupID, c.Project, c.Driver.ID, c.Driver.Name);
  fmt::format_to(it,
                 "DriverGrpc:{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} "
                 "Timeout:{} Limit:{} MaxCommands:{}}} ",
                 g.Host, g.Port, Dur(g.Health.RequestTime), g.Health.Retry, Dur(g.WaitTime),
                 Dur(g.Timeout), g.Limit, g.MaxCommands);
  fmt::format_to(it,
                 "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} "
                 "RotationSize:{} RotationCount:{} Syslog:{{ServiceName:{} ProjectId:{}}}}} ",
                 l.Level, l.Format, l.Output, l.OutputFile, l.MaxAge, l.RotationTime,
                 l.RotationSize, l.RotationCount, l.Syslog.ServiceName, l.Syslog.ProjectId);
  fmt::format_to(it,
                 "MQ:{{Type:{} Timeout:{} MQTT:{{Host:{} Port:{} Username:{} Password:{} "
                 "KeepAlive:{} ConnectTimeout:{} ProtocolVersion:{} MaxBuffered:{}}} ",
                 m.Type, Dur(m.Timeout), m.MQTT.Host, m.MQTT.Port, m.MQTT.Username,
                 Masked(m.MQTT.Password), m.MQTT.KeepAlive, m.MQTT.ConnectTimeout,
                 m.MQTT.ProtocolVersion, m.MQTT.MaxBuffered);
  fmt::format_to(it,
                 "Rabbit:{{Host:{} Port:{} Username:{} Password:{} VHost:{} Exchange:{} "
                 "Queue:{}}} ",
                 m.Rabbit.Host, m.Rabbit.Port, m.Rabbit.Username, Masked(m.Rabbit.Password),
                 m.Rabbit.VHost, m.Rabbit.Exchange, m.Rabbit.Queue);
  fmt::format_to(it,
                 "Kafka:{{Brokers:[{}] Version:{} GroupID:{} ClientID:{} MaxOpenRequests:{} "
                 "Balancer:{} Partition:{} AutoCommit:{}}} ",
                 fmt::join(k.Brokers, " "), k.Version, k.GroupID, k.ClientID, k.MaxOpenRequests,
                 k.Balancer, opt(k.Partition), opt(k.AutoCommit));
  fmt::format_to(it,
                 "Spool:{{Dir:{} MaxBytes:{} Sync:{} WhenFull:{} ReplayRate:{} MaxAttempts:{}}}}} ",
                 m.Spool.Dir, m.Spool.MaxBytes, m.Spool.Sync, m.Spool.WhenFull, m.Spool.ReplayRate,
                 m.Spool.MaxAttempts);
  // Paths only: the files themselves are never read into the record.
  fmt::format_to(it, "TLS:{{MQTT:{} Rabbit:{} Kafka:{} Gateway:{} DriverGrpc:{}}} ",
                 utils::FormatTls(m.MQTT.TLS), utils::FormatTls(m.Rabbit.TLS),
                 utils::FormatTls(k.TLS), utils::FormatTls(c.Gateway.TLS), utils::FormatTls(g.TLS));
  fmt::format_to(it, "Pprof:{{Enable:{} Host:{} Port:{}}}}}", c.Pprof.Enable, c.Pprof.Host,
                 c.Pprof.Port);
  return out;
}

bool RealFileSystem::Exists(const std::string& path) const {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

utils::Result<std::string> RealFileSystem::Read(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Fail(utils::Errorf("open {}: cannot read the file", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return utils::Fail(utils::Errorf("read {}: input error", path));
  return buf.str();
}

LoadOutcome LoadConfig(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const FileSystem& fs) {
  auto parsed = ParseArgs(args);
  if (auto* out = std::get_if<LoadOutcome>(&parsed)) return std::move(*out);
  const auto& cmd = std::get<ParsedArgs>(parsed);

  LoadOutcome out;
  out.Request = cmd.request;
  // Ends the load with the line of the first refusal and every problem found.
  auto failed = [&](std::string_view fixed, const std::vector<utils::Error>& errors) {
    LoadOutcome f = Failed(fixed, errors.front());
    f.Request = std::move(out.Request);
    f.File = std::move(out.File);
    f.Settings = std::move(out.Settings);
    for (const utils::Error& e : errors) f.Problems.push_back(ProblemOf(e));
    return f;
  };

  auto path = FindSettingsFile(cmd.configDir, fs);
  if (!path) {
    return failed(kReadFailed,
                  {utils::Errorf("settings file \"config\" not found in \"{}\"", cmd.configDir)});
  }
  out.File = *path;
  auto content = fs.Read(*path);
  if (!content) return failed(kReadFailed, {content.error()});
  auto file = ParseFile(*path, *content);
  if (!file) return failed(kReadFailed, {file.error()});

  Refusals refused(cmd.request.Check);
  out.Settings = Fill(cmd.flags, env, *file, refused);
  if (out.Settings) CheckTls(*out.Settings, fs, refused);
  if (refused.Any()) {
    // A start has no use for settings that were refused; a check reports on the rest.
    if (!cmd.request.Check) out.Settings.reset();
    return failed(kParseFailed, refused.Errors());
  }
  return out;
}

std::map<std::string, std::string> ProcessEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

LoadOutcome LoadProcessSettings(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return LoadConfig(args, ProcessEnvironment(), RealFileSystem{});
}

Config SettingsOrExit(LoadOutcome out) {
  if (!out.Ok()) {
    std::fwrite(out.Stdout.data(), 1, out.Stdout.size(), stdout);
    std::fflush(stdout);
    std::fwrite(out.Stderr.data(), 1, out.Stderr.size(), stderr);
    std::fflush(stderr);
    std::exit(out.Status);
  }
  return std::move(*out.Settings);
}

}  // namespace settings
