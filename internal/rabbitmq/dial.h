#pragma once

// Opening a broker connection: the TCP or TLS socket and the AMQP handshake.
// Internal to the rabbitmq module.

#include <amqp.h>

#include "common/error.h"
#include "rabbitmq/uri.h"

namespace rabbitmq {

// Connects `state` to the broker of `ep` and logs in (heartbeat 10 s, 30 s
// for connecting and for each handshake, channel limit and frame size as the
// broker offers them). Blocks the caller. On an error the caller still owns
// `state` and destroys it; the text names the host and port, never the
// credentials.
common::Error dialAndLogIn(amqp_connection_state_t state, const Endpoint& ep);

}  // namespace rabbitmq
