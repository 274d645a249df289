#pragma once

// The peripheral walk, the last step of a state check whose main queue has a
// consumer (main task only).
namespace agent {

class SharedState;

// For each entry of the settings' list (entries shorter than 8 characters
// are skipped), an admitted, present peripheral whose queue has no consumer
// goes to registeredPeripheral. A failed HID typing is logged and ends the
// walk.
void addRegisteredPeripherals(SharedState& shared);

}  // namespace agent
