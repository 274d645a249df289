#pragma once

#include <string>
#include <utility>

#include "common/error.h"
#include "quorvel/config.h"
#include "rabbitmq/connection.h"

// The main queue: its name, its probe and its request handler. Nothing here
// keeps state, and every function is thread-safe. The probe runs on the
// state loop's task and blocks for its broker round trips; the handler runs
// on the main queue's request loop, one request at a time, and blocks on
// nothing but the log.
namespace quorvel {

// The agent's version text, the main queue's answer to "version".
inline const std::string version = "v0.2.0\n";

// The main queue's name, "<QuorvelId>-main".
std::string GetQueue(Config config);

// The queue probe, rabbitmq::QueueHasConsumer: opens a Channel on `conn`,
// asks whether `queueName` has a consumer, closes the Channel. False when no
// Channel opens (not logged) and when the queue cannot be inspected (logged
// by Channel::HasConsumer).
bool IsConnectedToMessageQueue(rabbitmq::Connection& conn, const std::string& queueName);

// The main queue's request handler: logs the request text as one line
// (control characters, invalid UTF-8 and backslashes escaped, at most its
// first 1,024 bytes, a longer text followed by "... (N bytes)") and answers
// "version" with `version`, anything else with "unknown action". The error
// is always empty.
std::pair<std::string, common::Error> Action(const std::string& arg);

}  // namespace quorvel
