#include "quorvel/main_queue.h"

#include "common/log.h"

namespace quorvel {

std::string GetQueue(Config config) { return std::to_string(config.QuorvelId) + "-main"; }

bool IsConnectedToMessageQueue(rabbitmq::Connection& conn, const std::string& queueName) {
  return rabbitmq::QueueHasConsumer(conn, queueName);
}

namespace {

// The most bytes of a request's escaped text that its log line shows: a
// body of bytes that all need escaping takes no more room than printable text.
constexpr std::size_t requestLogLimit = 1024;

}  // namespace

std::pair<std::string, common::Error> Action(const std::string& arg) {
  // The text comes from whoever can publish to the queue: escaped, so that a
  // line feed in it cannot forge log lines, and cut, so that a large body
  // does not become a line as large.
  common::Log(common::EscapeForLog(arg, requestLogLimit));
  if (arg == "version") {
    return {version, common::Error()};
  }
  return {"unknown action", common::Error()};
}

}  // namespace quorvel
