#pragma once

#include <atomic>
#include <chrono>
#include <functional>

// The end of the agent process: the shutdown watcher, the steps it runs and
// the one way the process ends.
namespace agent {

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread (and so in every
// thread started after it) and starts the shutdown watcher, which waits for
// the first of them. Once only. The watcher lives until it ends the process
// itself; when it cannot be started, the process ends with status 1.
void startShutdownWatcher();

// Registers a step of the shutdown: after a signal the watcher logs "Shutting
// down Quorvel...", runs the steps in the order they were added (each to its
// end; nothing they report is looked at), lets a settings rewrite in progress
// finish (waiting at most settingsRewriteWait) and ends the process with
// status 0. Thread-safe; a step added after the shutdown began is not run.
// Whatever a step uses must live until the process ends.
void AddShutdownStep(std::function<void()> step);

// How long the shutdown waits for a settings rewrite in progress: 5 s. Tests
// may store another value before the signal.
inline std::atomic<std::chrono::milliseconds> settingsRewriteWait{std::chrono::seconds(5)};

// Ends the process at once with the status: no destructors and no exit
// handlers run, so threads that are still working cannot trip over torn-down
// objects. Standard streams are flushed first.
[[noreturn]] void ExitProcess(int status);

}  // namespace agent
