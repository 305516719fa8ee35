// The spool in front of a bus client (setting mq.spool.dir): what the bus cannot take waits on
// disk and is replayed, oldest first and paced, once the bus is back, also by the next process.
//
//   auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop);   // cfg.Spool.Dir = "spool"
//   auto stats = mq::SpoolStatsOf(*opened->first);            // figures for logs and metrics
//
// A publication (on the loop; one from another thread is handed to the loop):
//   - bus connected: handed to the bus client as without a spool (live data never waits for the
//     replay);
//   - bus away (disconnected, reconnecting, or not yet connected at start): appended to the
//     spool (one buffered write() per round of the loop; fsync on the spool's own thread).
//     A full spool (mq.spool.maxBytes, or the disk) drops its oldest segment with an error line
//     and a counter, or refuses the publication (mq.spool.whenFull); a refusal is this call's
//     error (spool/spool.h: the disk's room is reserved ahead, so it is known here).
// Replay: while the bus is connected and the flow gate open, loop alarms every 10 ms hand the
// spooled records to the bus client at mq.spool.replayRate per second, at most a fifth of a
// second's worth waiting for their delivery report. Live publications go first and the replay
// fills in beside them, so neither starves; a record leaves the spool only once the bus client
// reports it delivered (MQTT: taken by the broker, see bus/mqtt.h; RabbitMQ: confirmed; Kafka:
// delivery report). A record not delivered is read again from the spool: at least once. One the
// bus refuses for its own sake (Fault::Record) is tried mq.spool.maxAttempts times, the retries
// alone (nothing else in flight: a refusal of a batch cannot blame its neighbours twice), then
// moved to the spool's dead/ and the replay goes on. Live data
// that comes while a backlog replays is not held behind it: a consumer sees the backlog's points
// after newer ones, each with its own time.
//
// Every minute while the spool holds records, one line: bytes, records, age of the oldest record
// and the replay rate of the last minute.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/mq.h"
#include "utils/since_flag.h"

namespace mqtt {
class Loop;
}
namespace spool {
class Spool;
}

namespace mq {

struct SpoolConfig;

// Figures of a client's spool. Any thread.
struct SpoolStats {
  uint64_t bytes = 0;     // segment files on disk
  uint64_t messages = 0;  // records not yet delivered
  int64_t oldestMs = 0;   // append time of the oldest of them (ms since 1970), 0 when empty
  uint64_t spooled = 0;   // publications written to the spool since start
  uint64_t replayed = 0;  // records handed to the bus from the spool
  uint64_t delivered = 0;
  uint64_t dropped = 0;      // lost with an oldest segment dropped for room (full, or the disk)
  uint64_t refused = 0;      // refused: full (whenFull: refuse), too large, no room on the disk
  uint64_t dead = 0;         // moved to dead/ after mq.spool.maxAttempts refusals
  uint64_t lost = 0;         // lost to a disk fault: a damaged or unreadable segment cut, a
                             // failed write of records already answered
  uint64_t writeErrors = 0;  // writes, reservations, segment creations the disk refused
  uint64_t syncErrors = 0;   // failed fsyncs
};

// The figures of a client made by NewMQ with a spool (metered or not); nullopt for a client
// without one.
std::optional<SpoolStats> SpoolStatsOf(const MQ& client);

// What the health checks and the status page read of a client made by NewMQ. Any thread.
struct BusState {
  utils::SinceFlag::State connected;  // the bus takes publications for delivery
  std::optional<SpoolStats> spool;    // with a spool
  // With a spool: it takes what the bus cannot (always with whenFull: dropOldest; with refuse
  // while it is below mq.spool.maxBytes).
  bool spoolAccepts = false;
};
BusState BusStateOf(const MQ& client);

// Why a record handed over by Outlet::Forward was not delivered. Each bus kind sorts its own
// failures into these two in one place (kafka_producer.cpp recordFault, rabbit's nack and
// channel closes, the MQTT client's second refusal); anything it cannot place is Bus.
enum class Fault {
  // The bus was away, lost the connection, timed out, closed or was full: the record is sent
  // again, as often as it takes.
  Bus,
  // The bus refused this record for its own sake: too large (Kafka's message size limits), a
  // RabbitMQ basic.nack or a channel closed over it (403, 404, 406), an invalid topic. Tried
  // mq.spool.maxAttempts times, then moved to the spool's dead/.
  Record,
};

// How a bus kind reports the fate of a record handed over by Outlet::Forward. Any thread.
class DeliverySink {
 public:
  virtual ~DeliverySink() = default;
  virtual void Delivered(uint64_t seq) = 0;
  // Not delivered, for `fault`; `why` is the bus's own text (for the dead-letter line).
  virtual void Undelivered(uint64_t seq, Fault fault, std::string_view why) = 0;
  // A live publication the client had taken and cannot deliver any more (its connection was lost
  // or the client closes with it in flight) goes to the spool (a failure is logged). Any thread:
  // off the loop it is copied and appended on the loop, before the spool closes.
  virtual void Keep(std::string_view route, std::span<const std::string> topic,
                    std::string_view payload) = 0;
};

// The side of a bus client that the spool drives; every kind implements it. Loop thread.
class Outlet {
 public:
  virtual ~Outlet() = default;
  // Before the first Forward; the sink outlives the client's reports.
  virtual void Attach(DeliverySink* sink) = 0;
  // True while the bus is connected and takes publications for delivery.
  virtual bool Online() = 0;
  // The same as seen from any thread (health checks, the status page), with the time it last
  // changed.
  virtual utils::SinceFlag::State Connection() const { return {}; }
  // What a publication needs besides its topic parts to be sent later, kept with the record
  // (RabbitMQ: the exchange named by the context); an error refuses the publication at once.
  virtual utils::Result<std::string> Route(const utils::Context&) { return std::string(); }
  // Hands one spooled record to the bus; its fate is reported to the sink with `seq`. False: not
  // taken now (the bus went away or its queue is full). An error: refused for the record's own
  // sake (counts as one Fault::Record attempt).
  virtual utils::Result<bool> Forward(std::string_view route, std::span<const std::string> topic,
                                      std::string_view payload, uint64_t seq) = 0;
};

// Puts `spool` in front of `inner` (which implements Outlet) on `loop`; the close function
// closes the inner client first, then the spool (flushed, fsynced, its position saved).
std::pair<std::shared_ptr<MQ>, CloseFunc> WithSpool(std::shared_ptr<MQ> inner, CloseFunc innerClose,
                                                    std::unique_ptr<spool::Spool> spool,
                                                    const SpoolConfig& cfg, mqtt::Loop& loop);

}  // namespace mq
