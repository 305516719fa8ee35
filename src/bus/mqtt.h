// The bus over an MQTT broker (Eclipse Paho): MQTT 3.1.1 by default, 3.1 or 5.0 by setting.
#pragma once

#include <memory>
#include <utility>

#include "bus/config.h"
#include "bus/mq.h"

namespace mq {

// Connects to cfg.DNS() and waits for the outcome (at most cfg.ConnectTimeout seconds). The
// session uses cfg.KeepAlive (seconds) and cfg.ProtocolVersion: 3 = MQTT 3.1 (with a random
// client id, as 3.1 requires one), 4 = 3.1.1, 5 = 5.0; a zero keeps Paho's default (60 s
// keep-alive, 30 s connect limit, 3.1.1 falling back to 3.1); another version fails with
// "不支持的MQTT协议版本: <n>". The client reconnects by itself after a loss, with pauses growing to
// 10 minutes; publications made meanwhile are buffered (up to cfg.MaxBuffered) and sent once the
// connection is back.
utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewMQTTClient(const MQTTConfig& cfg);

}  // namespace mq
