#pragma once

#include <string>
#include <utility>

#include "common/error.h"
#include "quorvel/config.h"

// The online test and the enrolment steps the state check runs, in this
// order, each only while its condition holds: activateQuorvel (no
// identifier), awaitConnection (no connection string), fetchToken (no
// token), connectMessageQueue (no broker connection). Each makes one
// attempt; an empty error means its result is stored in the settings file
// and reloaded (for the broker step: held in SharedState::Conn()). They run
// on the main task; isOnline, isActivated and isConnected also on the
// hot-plug task.
namespace agent {

class SharedState;

// Whether the cloud API answers. When it does not, logs
// "No internet connection" and prints the same line on the remembered
// printer when one that can print is remembered.
bool isOnline(SharedState& shared);

bool isActivated();  // the settings hold an identifier
bool isConnected();  // the settings hold a connection string
bool isAuthed();     // the settings hold a token

// Enrols the appliance and stores identifier, activation code and id (with
// an empty connection string). Gives the activation code.
std::pair<std::string, common::Error> activateQuorvel();
// Prints the activation code when it is due, then asks for the connection
// string and stores it. "no connection string found, continuing polling"
// while the appliance is not attached to a store.
common::Error awaitConnection(SharedState& shared);
// Fetches the bearer token and stores it, an empty one too. A failed request
// ends the process (quorvel::QuorvelToken).
common::Error fetchToken();
// Dials the broker; on failure logs "Failed to connect to message queue: <error>".
common::Error connectMessageQueue(SharedState& shared);

}  // namespace agent
