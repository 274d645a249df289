#pragma once

#include <functional>

#include "common/error.h"
#include "peripheral/peripheral.h"
#include "quorvel/config.h"

// The settings store: the one in-memory settings record of the process
// (`config`), filled from ".env" and "quorvel.conf", and every change that
// the agent makes to the settings file. The rest of the agent asks it.
//
// The record sits behind a lock of its own, and readers get copies, so none
// sees a record half refilled. Every rewrite of the file, together with the
// reload or in-memory update that follows it, runs under
// quorvel::LockSettingsFile(): rewrites from the state loop and from the
// hot-plug task never interleave, each starts from the settings as the last
// one left them, and so a key that one task has written is never lost by the
// other's rewrite. The record is process-wide, as the environment it is
// filled from is. Every function here is thread-safe; the two that reload
// change the process environment and are for the main task (and start-up).
namespace agent {

// A copy of the record as last loaded or updated.
quorvel::Config CurrentConfig();

// Replaces the record. Tests only; the agent loads it.
void setConfig(quorvel::Config config);

// The settings reload: reads ".env" and "quorvel.conf" into the environment
// and refills the record. When that fails, logs "Failed to load environment
// variable: %s" and ends the process with status 1.
void loadEnvConfig();

// Rewrites the settings file from the record with the changes that `change`
// makes to a copy of it, and reloads the settings when the rewrite
// succeeded; the rewrite's error. The enrolment steps' rewrite.
common::Error rewriteSettings(const std::function<void(quorvel::Config&)>& change);

// The scan pass's registration: adds the peripheral's key to the settings
// file (Peripheral::AddPeripheralToConfig) unless the record lists it
// already, then reloads the settings, also when the key was listed or the
// rewrite failed (the writer logs that).
void addPeripheralKeyAndReload(const peripheral::Peripheral& p);

// registeredPeripheral's registration: adds the peripheral's key to the
// settings file unless the record lists it already, and, when the rewrite
// succeeded, to the record's list as well, without a reload, so that any
// later rewrite, which starts from the record, keeps it. A failed rewrite is
// ignored (the writer logs it).
void addPeripheralKey(const peripheral::Peripheral& p);

}  // namespace agent
