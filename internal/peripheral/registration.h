#pragma once

#include <memory>
#include <string>
#include <utility>

#include "apispec/core-client.gen.h"
#include "common/error.h"

// Registration of a peripheral with the cloud service. The operations are
// Peripheral::RegisterDevice and Peripheral::AddPeripheralToConfig
// (peripheral.h); this is the client they use.
namespace peripheral {

// A cloud client for `baseUrl` whose every request carries the header
// "Authorization: Bearer <token>", the token used as it stands (an empty one
// gives "Bearer " and nothing after). The error is always empty.
std::pair<std::unique_ptr<apispec::Client>, common::Error> NewClient(const std::string& baseUrl,
                                                                    const std::string& token);

}  // namespace peripheral
