#pragma once

#include <cstddef>

// Start-up of the agent process, first thing in main.
namespace agent {

// The stack of every thread of the agent, instead of the system's 8 MiB: a
// 32-bit appliance has no address space to give each of its threads that
// much. The deepest use measured for any of them (the link's I/O thread and
// watchers, TLS handshakes of a re-dial, request loops running lpr, the
// uevent listener's filter, curl's resolver threads in a DNS lookup, hidapi
// enumeration) is 16 KiB, 32 KiB under AddressSanitizer's larger frames;
// sixteen times that and more leaves room for paths no test reaches. Set
// by Init for every thread started after it. The link's threads that decode
// frames get more on top of it, for the nesting a peer may put in a frame
// (rabbitmq/decoding_stack.h).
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

}  // namespace agent
