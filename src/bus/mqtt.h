// The bus over an MQTT 3.1.1 broker (Eclipse Paho).
#pragma once

#include <memory>
#include <utility>

#include "bus/config.h"
#include "bus/mq.h"

namespace mq {

// Connects to cfg.DNS() and waits for the outcome (at most the 20-second connect limit). The
// client reconnects by itself after a loss, with pauses growing to 10 minutes; publications made
// meanwhile are buffered (up to cfg.MaxBuffered) and sent once the connection is back.
utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewMQTTClient(const MQTTConfig& cfg);

}  // namespace mq
