#include "quorvel/main_queue.h"

#include "common/log.h"

namespace quorvel {

std::string GetQueue(Config config) { return std::to_string(config.QuorvelId) + "-main"; }

bool IsConnectedToMessageQueue(rabbitmq::Connection& conn, const std::string& queueName) {
  auto [channel, err] = conn.Channel();
  if (err) {
    return false;
  }
  const bool answer = channel->HasConsumer(queueName);
  channel->Close();
  return answer;
}

std::pair<std::string, common::Error> Action(const std::string& arg) {
  common::Log(arg);
  if (arg == "version") {
    return {version, common::Error()};
  }
  return {"unknown action", common::Error()};
}

}  // namespace quorvel
