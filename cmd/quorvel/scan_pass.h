#pragma once

// The scan pass, the first step of every state check (main task only).
namespace agent {

// Lists the bus and types every admitted device; once a token is present,
// registers each whose key is not listed, adds the key to the settings file
// and reloads the settings. Logs nothing of its own, serves nothing.
void scanUSBPeripherals();

}  // namespace agent
