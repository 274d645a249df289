#pragma once

#include "peripheral/peripheral.h"

// The registration and serving of one peripheral's queue: the only place
// where a serving task for a peripheral queue is started. Called by the
// peripheral walk (main task) and by the hot-plug task, also at the same
// time and for the same peripheral.
namespace agent {

class SharedState;

// When the cloud answers, the appliance is enrolled and attached and the
// broker connection exists: registers the peripheral when its key is not
// listed (a failure is logged and ends here; a success adds the key to the
// settings file and the in-memory list, without a reload) and starts a
// serving task for its queue, whether or not the queue has a consumer,
// unless a live serving task of this process serves it already.
// Thread-safe.
void registeredPeripheral(SharedState& shared, peripheral::Peripheral& p);

}  // namespace agent
