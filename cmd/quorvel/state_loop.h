#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

// The state check and the state loop, on the main task.
namespace agent {

// The pause between the end of one state check and the start of the next:
// 5 s. Tests may store a shorter value before the loop starts.
inline std::atomic<std::chrono::milliseconds> statePause{std::chrono::seconds(5)};

// Whether the main queue has a consumer (false without a broker connection).
bool isQuorvelConnected();
// Starts one serving task for the main queue and returns at once.
void addQuorvel();

// One cycle: the scan pass, the online test, the enrolment steps due, the
// serving of the main queue and, when it has a consumer, the peripheral walk.
void checkState();

// checkState, then statePause, for ever (until stop is requested).
void stateLoop(std::stop_token stop);

}  // namespace agent
