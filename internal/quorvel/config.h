#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// The appliance's id in the cloud service; decimal text in the settings file
// and in queue names.
using QuorvelId = std::int32_t;

// The settings record, in field order (the order in which loading fills it).
// Always passed by value.
struct Config {
  std::string ConnectionString;          // QUORVEL_CONNECTION_STRING
  ::quorvel::QuorvelId QuorvelId = 0;    // QUORVEL_QUORVEL_ID
  std::string Identifier;                // QUORVEL_IDENTIFIER
  std::string ActivationCode;            // QUORVEL_ACTIVATION_CODE
  std::vector<std::string> Peripherals;  // QUORVEL_PERIPHERALS
  std::string Token;                     // QUORVEL_TOKEN
  std::string CoreApiUrl;                // QUORVEL_CORE_API_URL

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace quorvel
