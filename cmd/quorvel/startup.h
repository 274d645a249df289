#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/config.h"

// Start-up, the settings reload and the shutdown of the agent process.
namespace agent {

// The stack of every thread of the agent, instead of the system's 8 MiB: a
// 32-bit appliance has no address space to give each of its threads that
// much. The deepest use measured for any of them (the link's I/O thread and
// watchers, TLS handshakes of a re-dial, request loops running lpr, the
// uevent listener's filter, curl's resolver threads in a DNS lookup, hidapi
// enumeration) is 16 KiB, 32 KiB under AddressSanitizer's larger frames;
// sixteen times that and more leaves room for paths no test reaches. Set
// by Init for every thread started after it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t threadStackSize = 1024 * 1024;
#else
inline constexpr std::size_t threadStackSize = 256 * 1024;
#endif

// Start-up, once, first thing in main: reads the command line, chooses the
// log target, removes temporary files that an interrupted settings rewrite
// left, creates "quorvel.conf" when it is missing, loads the settings,
// blocks SIGINT, SIGTERM and SIGQUIT and starts the shutdown watcher. Returns
// only when all of that succeeded; otherwise the process ends here (status 0
// for the usage text, 2 for a command-line error, 1 when the settings file
// cannot be created or the settings cannot be loaded). Must run before any
// other thread is started, so that every thread inherits the blocked signals.
void Init(int argc, char** argv);

// The settings reload: reads ".env" and "quorvel.conf" into the environment
// and refills the process-wide settings. When that fails, logs "Failed to
// load environment variable: %s" and ends the process with status 1. Call it
// from the main task only (it changes the process environment).
void loadEnvConfig();

// A copy of the process-wide settings as last loaded. Thread-safe.
quorvel::Config CurrentConfig();

// Replaces the process-wide settings. Start-up and tests; thread-safe.
void setConfig(quorvel::Config config);

// Registers a step of the shutdown: after a signal the watcher logs "Shutting
// down Quorvel...", runs the steps in the order they were added (each to its
// end; nothing they report is looked at), lets a settings rewrite in progress
// finish (waiting at most settingsRewriteWait) and ends the process with
// status 0. Thread-safe; a step added after the shutdown began is not run.
void AddShutdownStep(std::function<void()> step);

// How long the shutdown waits for a settings rewrite in progress: 5 s. Tests
// may store another value before the signal.
inline std::atomic<std::chrono::milliseconds> settingsRewriteWait{std::chrono::seconds(5)};

// Ends the process at once with the status: no destructors and no exit
// handlers run, so threads that are still working cannot trip over torn-down
// objects. Standard streams are flushed first.
[[noreturn]] void ExitProcess(int status);

// Where log lines go: chosen once at start-up.
enum class LogTarget { SystemLog, StandardOutput, StandardError };

// Start-up step 2: tries the system log at the given paths; when it is
// reachable the log goes there, or to standard output when verbose; when it
// is not, the log stays on standard error and verbose is not looked at.
LogTarget chooseLogTarget(bool verbose, const std::vector<std::string>& syslogPaths);

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread (and so in every
// thread started after it) and starts the shutdown watcher, which waits for
// the first of them. Once only.
void startShutdownWatcher();

}  // namespace agent
