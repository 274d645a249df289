#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>

// The state check and the state loop, on the main task.
namespace agent {

class SharedState;

// The pause between the end of one state check and the start of the next:
// 5 s. Tests may store a shorter value before the loop starts.
inline std::atomic<std::chrono::milliseconds> statePause{std::chrono::seconds(5)};

// Whether the main queue has a consumer (false without a broker connection).
bool isQuorvelConnected(SharedState& shared);
// Starts a serving task for the main queue, unless a live one of this
// process serves it already (as while the connection recovers, when the
// probe sees no consumer), and returns at once.
void addQuorvel(SharedState& shared);

// One cycle: the scan pass, the online test, the enrolment steps due, the
// serving of the main queue and, when it has a consumer, the peripheral walk.
void checkState(SharedState& shared);

// checkState, then statePause, for ever (until stop is requested; a cycle
// that has begun runs to its end). `eachCycle`, when given, runs at the
// start of every cycle.
void stateLoop(SharedState& shared, std::stop_token stop, const std::function<void()>& eachCycle = {});

}  // namespace agent
