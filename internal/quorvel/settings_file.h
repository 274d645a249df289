#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

// The settings file "quorvel.conf" in the working directory: six KEY=value
// lines in a fixed order (QUORVEL_IDENTIFIER, QUORVEL_ACTIVATION_CODE,
// QUORVEL_QUORVEL_ID, QUORVEL_CONNECTION_STRING, QUORVEL_PERIPHERALS,
// QUORVEL_TOKEN). Every value reads back through the settings loading exactly
// as it was written: a value that the reader would leave alone is written as
// it is held; one that it would change (a "$" before a name, a "#", a line
// feed, blanks or quotes at the ends...) is written in the reader's own
// single-quoted or, failing that, double-quoted form.
//
// The file holds the bearer token and the broker password, so it is created
// with mode 0600. Its content is always replaced whole and atomically: a
// temporary file in the same directory is written, flushed to storage and
// renamed over the old one, so a crash or power loss leaves either the old or
// the new content, never a truncated file. Only where that cannot be done (no
// file may be created in the folder, or the file is a mount point of its own)
// is the file rewritten in place. A settings file that is a symbolic link is
// replaced where it points to.
//
// Both writers are thread-safe: all writes of the file are serialised by one
// process-wide lock. Neither touches the environment or any Config.
namespace quorvel {

// The settings file's name, relative to the working directory.
inline constexpr const char* settingsFileName = "quorvel.conf";

// The name of the writers' temporary file, made in the folder of the file it
// replaces (mkstemp fills in six letters or digits). Hidden and marked as
// the program's own, so that no name an operator gives a copy of the
// settings ("quorvel.conf.backup", "quorvel.conf.240131", an editor's swap
// file) has its form. Such a file holds the token and the broker password
// while it exists.
inline constexpr const char* temporaryFileTemplate = ".quorvel.conf.writing-XXXXXX";

// Creates the settings file with its default lines (129 bytes). Called once at
// start-up when the file does not exist. When the file cannot be created, logs
// the error's text and returns it. When the default lines cannot be written,
// prints the error's text on standard output and returns success, leaving no
// file behind. Should the file appear meanwhile, the default lines are written
// over its beginning without truncating it.
common::Error CreateConfig();

// Rewrites the settings file whole with these six values (the peripheral keys
// joined with ","). Fails, logging the error's text, when the file cannot be
// opened for reading and writing; it is never created here. Fails the same
// way, the file left as it was, when a value cannot be written so that it
// reads back unchanged: one holding a NUL byte, one too long for a line, one
// whose quotes and "#" defeat every quoting, a peripheral key holding ",",
// or a peripheral list that would read back as another list (one empty or
// blank key alone). That error names the key, never the value. When the new
// content cannot be written or put in place, the error's text is logged,
// the old file stays as it was, and success is returned.
common::Error WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                          const std::string& quorvelId, const std::string& connectionString,
                          const std::vector<std::string>& peripherals, const std::string& token);

// The process-wide lock of the settings file. Both writers take it; a caller
// that reads the file (ReadEnvFile) and rewrites it from what it read holds
// it across both, so that no other rewrite slips in between. It may be held
// while calling the writers.
std::unique_lock<std::recursive_timed_mutex> LockSettingsFile();
// The same lock, waited for at most `limit`; not owned when the limit passed.
std::unique_lock<std::recursive_timed_mutex> LockSettingsFileFor(std::chrono::milliseconds limit);

// Removes what a write that was cut short (a crash, a power loss) left
// behind: regular files named like the writers' temporary files,
// ".quorvel.conf.writing-" and six letters or digits, in the working
// directory and, when the settings file is a symbolic link, in the folder of
// the file it points to. Nothing else is touched: no file of another name,
// no link and no file that a link points to. For start-up, before any write.
void RemoveTemporaryFiles();

namespace testing {
// Runs the given function right before a new content is put in place (after it
// is written and flushed); tests use it to stop the process at the worst
// moment. Empty removes the hook.
void SetBeforeCommitHook(std::function<void()> hook);
}  // namespace testing

}  // namespace quorvel
