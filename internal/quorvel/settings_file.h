#pragma once

#include <string>
#include <vector>

#include "common/error.h"

// The settings file "quorvel.conf" in the working directory: six KEY=value
// lines in a fixed order. Both writers are thread-safe: all rewrites of the
// file are serialised by one process-wide lock.
namespace quorvel {

// Creates the settings file with its default lines. Called once at start-up
// when the file does not exist.
common::Error CreateConfig();

// Rewrites the settings file whole with these six values. Fails, logging the
// error's text, when the file cannot be opened (it is never created here).
common::Error WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                          const std::string& quorvelId, const std::string& connectionString,
                          const std::vector<std::string>& peripherals, const std::string& token);

}  // namespace quorvel
