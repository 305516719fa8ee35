/*
 * Opens the bus client named by the settings and stacks optional layers on it, and holds the text
 * splitter used to cut topics into parts. NewMQ works in a fixed order: spool, broker client,
 * spool layer around that client, then the counting layer outermost. Each failure returns before
 * the next step starts. ProbeBus picks by the same type names but calls a probe function instead
 * of building a client.
 */
#include "bus/mq.h"

#include <algorithm>
#include <cctype>

#include "bus/bus_metrics.h"
#include "bus/config.h"
#include "bus/kafka.h"
#include "bus/mqtt.h"
#include "bus/probe.h"
#include "bus/rabbit.h"
#include "bus/spooled.h"
#include "spool/spool.h"
#include "utils/text.h"

namespace mq {

namespace {

// Length of the UTF-8 sequence that starts at s[i] (1 for a stray byte).
size_t utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides: 0xE4 >> 4 is 0xe, so 3 bytes. A continuation byte such as 0x80
  // matches no pattern and counts as 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the text is shortened to what is left, so the caller never
  // steps past the end.
  return std::min(n, s.size() - i);
}

}  // namespace

std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // An empty separator needs its own path: find would match it at `start` each time and the loop
  // below would not advance.
  if (sep.empty()) {
    // Without a separator the text falls apart into its characters.
    size_t i = 0;
    while (i < s.size()) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      size_t len = utf8Len(s, i);
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  if (n > 0) out.reserve(static_cast<size_t>(n));
  size_t start = 0;
  // With n = 2, "a/b/c" gives "a", then the loop stops and "b/c" becomes the last part. With n = 1
  // the loop never runs.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // Added even when empty, so "a/" gives "a" and "", and an empty text gives one empty part.
  out.emplace_back(s.substr(start));
  return out;
}

namespace {

// The spool of mq.spool, locked for this process; null when it is off.
utils::Result<std::unique_ptr<spool::Spool>> openSpool(const SpoolConfig& cfg, mqtt::Loop* loop) {
  if (cfg.Dir.empty()) return nullptr;
  // NewMQ dereferences the loop when it adds the spool layer, so a null one has to be refused
  // here, whatever the bus type.
  if (!loop) return utils::Fail("mq.spool.dir: 需要进程的事件循环");
  auto sync = spool::ParseSync(cfg.Sync);
  if (!sync) return std::unexpected(sync.error());
  auto full = spool::ParseWhenFull(cfg.WhenFull);
  if (!full) return std::unexpected(full.error());
  spool::Options o;
  o.dir = cfg.Dir;
  // Zero or a negative value leaves the default of spool::Options, and also keeps the cast to
  // unsigned from wrapping.
  if (cfg.MaxBytes > 0) o.maxBytes = uint64_t(cfg.MaxBytes);
  o.sync = *sync;
  o.whenFull = *full;
  if (cfg.MaxAttempts > 0) o.maxAttempts = uint32_t(cfg.MaxAttempts);
  return spool::Spool::Open(o);
}

}  // namespace

utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewMQ(const mq::Config& cfg,
                                                               utils::TimeSource& time,
                                                               mqtt::Loop* loop,
                                                               metrics::Registry* reg) {
  // The spool is opened (and locked) before the bus: a second process on the same directory
  // stops here.
  auto spooled = openSpool(cfg.Spool, loop);
  if (!spooled) return std::unexpected(spooled.error());
  // With a spool in front, the bus may start while its broker is away.
  const bool offline = *spooled != nullptr;
  utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> opened;
  std::shared_ptr<BusCounters> counters;
  const char* kind = "";
  // Runs only in the chosen branch; besides making the counters it records `kind`, which later
  // labels the spool series.
  auto count = [&](const char* k) {
    kind = k;
    if (reg) counters = BusCounters::Make(*reg, kind, loop);
    return counters;
  };
  if (utils::EqualFold(cfg.Type, "MQTT")) {
    MQTTConfig mqttCfg = cfg.MQTT;
    // The stall limit is a setting of the whole bus, copied into each kind's own block. The cast
    // drops fractions of a millisecond, and the MQTT client takes 0 as no stall check.
    mqttCfg.StallAfter = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.StallAfter);
    opened = NewMQTTClient(mqttCfg, loop, count("mqtt"), offline);
  } else if (utils::EqualFold(cfg.Type, "RABBIT")) {
    RabbitMQConfig rabbitCfg = cfg.Rabbit;
    rabbitCfg.StallAfter = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.StallAfter);
    opened = NewRabbitClient(rabbitCfg, time, loop, count("rabbit"), offline);
  } else if (utils::EqualFold(cfg.Type, "KAFKA")) {
    KafkaConfig kafkaCfg = cfg.Kafka;
    kafkaCfg.StallAfter = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.StallAfter);
    opened = NewKafkaClient(kafkaCfg, time, loop, cfg.Timeout, count("kafka"), offline,
                            cfg.CloseTimeout);
  } else {
    return utils::Fail("未知mq类型");
  }
  if (!opened) return opened;
  if (offline) {
    *opened = WithSpool(opened->first, opened->second, std::move(*spooled), cfg.Spool, *loop);
    // Non-null counters imply a non-null `reg`, which makes *reg valid below.
    if (counters) {
      // Read through a weak reference: a scrape never keeps the client alive.
      std::weak_ptr<MQ> client = opened->first;
      counters->spool = SpoolSeries(*reg, kind, [client] {
        auto c = client.lock();
        auto s = c ? SpoolStatsOf(*c) : std::nullopt;
        return s ? *s : SpoolStats{};
      });
    }
  }
  // Must stay last: the weak reference above has to point at the spool layer, not at this wrapper.
  if (counters) opened->first = Metered(std::move(opened->first), counters);
  return opened;
}

utils::Result<std::string> ProbeBus(const Config& cfg, mqtt::Loop& loop,
                                    std::chrono::milliseconds limit) {
  if (utils::EqualFold(cfg.Type, "MQTT")) return ProbeMQTT(cfg.MQTT, loop, limit);
  if (utils::EqualFold(cfg.Type, "RABBIT")) return ProbeRabbit(cfg.Rabbit, limit);
  if (utils::EqualFold(cfg.Type, "KAFKA")) return ProbeKafka(cfg.Kafka, limit);
  return utils::Fail("未知mq类型");
}

}  // namespace mq
