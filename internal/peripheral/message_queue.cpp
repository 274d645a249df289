/*
 * Asks the queue link whether this record's queue currently has a consumer.
 */
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"

namespace peripheral {

bool Peripheral::IsConnectedToMessageQueue(rabbitmq::Connection& conn) const {
  return rabbitmq::QueueHasConsumer(conn, GetQueue());
}

}  // namespace peripheral
