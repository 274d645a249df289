#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"

// The values the state loop and the hot-plug task share besides the
// settings record, each behind one lock, so a reader never sees a value half
// written:
//  - conn: the broker connection, set once by the broker step, never cleared;
//  - lineprint: the remembered receipt printer, replaced by printer "add" events;
//  - activationCodePrinted: set when the activation code is printed, cleared
//    by every printer "remove" event.
// The settings record itself is the settings store's (settings_store.h).
// All functions here are thread-safe.
namespace agent {

std::shared_ptr<rabbitmq::Connection> currentConn();
void setConn(std::shared_ptr<rabbitmq::Connection> conn);

// A copy of the remembered printer (the empty record until the first printer "add").
peripheral::Peripheral lineprintCopy();
void setLineprint(const peripheral::Peripheral& printer);

// When a printer that can print is remembered and the activation code has
// not been printed since the start or the last printer removal: marks it
// printed and gives the printer to print it on. The mark is set before the
// printing, so a removal during the printing lets the code be printed again.
std::optional<peripheral::Peripheral> takeActivationCodeTurn();
bool activationCodePrinted();
void clearActivationCodePrinted();

// Starts a serving task, Connection::Serve of the queue with the handler on
// a thread of its own, unless a live serving task of this process already
// serves that queue: one task per queue name, since the subscription is
// exclusive and a second task could only retry it for ever. A task whose
// Serve has returned (its set-up failed) no longer counts; finished tasks are
// joined and forgotten here, before anything is started. A thread that
// cannot be created is logged as "Failed to start a thread: <error>" and
// nothing is started, so a later call tries again. True when a task was started.
bool startServingTask(std::shared_ptr<rabbitmq::Connection> conn, const std::string& queue,
                      rabbitmq::Handler handler);
// Tests: stops and joins every serving task, then forgets the shared values.
void resetSharedState();

}  // namespace agent
