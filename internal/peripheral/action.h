#pragma once

#include <functional>
#include <string>
#include <utility>

#include "common/error.h"
#include "peripheral/peripheral.h"

namespace peripheral {

// A request handler: request text in, reply text and error out. The same
// type as the queue link's rabbitmq::Handler.
using RequestHandler = std::function<std::pair<std::string, common::Error>(const std::string&)>;

// The handler of a peripheral queue: it holds its own copy of the record for
// as long as it lives and passes every request to Peripheral::Action,
// returning both results unchanged.
RequestHandler BoundHandler(Peripheral peripheral);

}  // namespace peripheral
