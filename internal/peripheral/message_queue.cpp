#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"

namespace peripheral {

bool Peripheral::IsConnectedToMessageQueue(rabbitmq::Connection& conn) const {
  auto [channel, err] = conn.Channel();
  if (err || !channel) return false;
  bool hasConsumer = channel->HasConsumer(GetQueue());
  (void)channel->Close();
  return hasConsumer;
}

}  // namespace peripheral
