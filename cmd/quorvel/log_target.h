#pragma once

#include <string>
#include <vector>

// Where the agent's log lines go: the system log, standard output or
// standard error, chosen once at start-up.
namespace agent {

enum class LogTarget { SystemLog, StandardOutput, StandardError };

// Start-up step 2: tries the system log at the given paths; when it is
// reachable the log goes there, or to standard output when verbose; when it
// is not, the log stays on standard error and verbose is not looked at. The
// connection to the system log, once made, is kept for the life of the
// process.
LogTarget chooseLogTarget(bool verbose, const std::vector<std::string>& syslogPaths);

}  // namespace agent
