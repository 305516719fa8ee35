// The bus over an MQTT broker: one libmosquitto connection driven by an mqtt::Loop. MQTT 3.1.1 by
// default, 3.1 or 5.0 by setting.
//
//   mqtt::Loop loop;                                     // the process's one loop (main)
//   auto opened = mq::NewMQTTClient(cfg.MQ.MQTT, &loop);  // waits for the first connection
//   loop.Post([&] { bus->Publish(ctx, parts, json); });  // on the loop: never waits
//   bus->Publish(ctx, parts, json);                      // elsewhere: handed to the loop
//
// Threads: the connection, its acknowledgements and the publication pipeline live on the loop.
// Connection events are dispatched on an events thread of the client, messages of Consume run on
// a small handler pool of the client; both are joined when the client object goes away.
//
// Publication pipeline (loop thread):
//   - Connected: a publication is copied into a reusable ring (no allocation per message in steady
//     state), handed to libmosquitto at once and counted in loop.flow() until libmosquitto reports
//     the QoS 0 packet written. With a spool behind the client (bus/spooled.h) delivery is at
//     least once: a publication stays in the ring and the flow until the broker is known to have
//     taken it. QoS 0 has no acknowledgement, so an UNSUBSCRIBE of an unused filter goes behind
//     every 64 publications (or 5 ms of them) as a barrier, and its UNSUBACK confirms what went
//     before. Above the flow's high mark the loop stops reading the gated connections (the
//     gateway sessions) until the bus has caught up.
//   - Away (after a loss, while reconnecting): publications wait in the client's offline buffer,
//     up to cfg.MaxBuffered, and are sent in order once connected again; a full buffer refuses a
//     new publication ("MQTT 离线缓冲已满: <n> 条"), never drops an old one. With MaxBuffered <= 0
//     nothing is kept: a publication made while away succeeds and is dropped. Buffered
//     publications are not counted in the flow, so an outage within MaxBuffered never stops the
//     gateways. Publications in flight at a loss (handed over, not yet written or confirmed) go
//     back to the front of the buffer, in order, whatever MaxBuffered says (nothing accepted is
//     lost silently; new publications are refused while the buffer is over its bound).
//   - Publish from another thread is handed to the loop and waits for its outcome; while the flow
//     gate is closed it is parked on the loop (served in order when the gate opens) for at most
//     30 s, then fails with "MQTT 发布超时: 30s 内未能进入发送队列".
#pragma once

#include <memory>
#include <utility>

#include "bus/config.h"
#include "bus/mq.h"

namespace mqtt {
class Loop;
}

namespace mq {

struct BusCounters;  // bus_metrics.h

// Connects to cfg.Host:cfg.Port on `loop` and waits for the outcome of the first connection
// (each attempt is bounded by cfg.ConnectTimeout seconds, 0 = 20 s); a failure is returned and no
// client is made. With a null `loop` the client makes and owns a private loop (tools, tests),
// stopped by the close function. Never call it on the loop thread.
//
// The session: a clean session with an id assigned by the broker, cfg.Username/cfg.Password,
// cfg.KeepAlive seconds (0 = 60) and cfg.ProtocolVersion: 3 = MQTT 3.1 (with a random client id
// "ravo-<16 hex>", as 3.1 requires one), 4 = 3.1.1, 5 = 5.0 (clean start), 0 = 3.1.1 falling back
// to 3.1 when the broker refuses the protocol; another version fails with
// "不支持的MQTT协议版本: <n>". After a loss the client reconnects by itself, resolving the host
// again each time, with pauses from 1 s doubling to 10 minutes (measured with loop alarms).
// Subscriptions do not survive a reconnection: a connect callback subscribes again.
//
// The close function disconnects after what is queued (allowing 250 ms; on the loop thread it
// cannot wait and drops the connection at once), releases the flow count of what was still in
// flight and stops a private loop; it may be called more than once. Publish fails after it. With
// a shared loop, close the client before the loop stops. With a spool the DISCONNECT waits for a
// last barrier's answer within those 250 ms: what the broker has not confirmed by then (a frozen
// broker: everything in flight) goes to the spool, never counted as delivered.
//
// `startOffline` (a spool in front of it, bus/spooled.h): a failed first connection is logged
// and retried like a lost one instead of failing the start.
utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewMQTTClient(
    const MQTTConfig& cfg, mqtt::Loop* loop, std::shared_ptr<const BusCounters> counters = nullptr,
    bool startOffline = false);

}  // namespace mq
